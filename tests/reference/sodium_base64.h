#pragma once
// The strict base64 decoder the launcher had before its own table-driven one: libsodium's, with no
// characters to ignore and the whole text consumed. Tests and fuzz targets hold the new decoder to it.
#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvane::reference {

inline std::optional<std::string> sodium_base64_decode(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace corvane::reference
