#pragma once
// Lower-case hexadecimal text of bytes: the page endpoint's key, a request's name, a storage key.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

//   {0x00, 0x9f, 0xff} -> "009fff";  {} -> ""
std::string hex_encode(std::span<const std::uint8_t> bytes);
inline std::string hex_encode(std::string_view bytes) {
    return hex_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

}  // namespace corvane
