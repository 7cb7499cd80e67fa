// The one-pass reader of string members against the strict reader, on arbitrary bytes and for both
// envelopes' member names: where the one-pass reader takes a text, the strict reader must read the same
// values from it, and read_string_members must answer exactly as the strict reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strict_json.h"

namespace {

using namespace corvane;

void compare(std::string_view text, std::span<const std::string_view> names) {
    std::string_view fast[3], read[3];
    std::string storage;
    const bool took = json::scan_plain_string_members(text, names, fast);
    const bool read_ok = json::read_string_members(text, names, read, storage);

    auto value = json::parse_strict(text);
    bool strict_ok = value && value->is_object();
    std::string strict[3];
    for (std::size_t i = 0; i < names.size() && strict_ok; ++i)
        strict_ok = json::get_string(*value, names[i], strict[i]) == json::Field::Ok;

    if (read_ok != strict_ok || (took && !strict_ok)) std::abort();
    for (std::size_t i = 0; i < names.size() && strict_ok; ++i) {
        if (read[i] != strict[i]) std::abort();
        if (took && fast[i] != strict[i]) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::string_view REPLY[] = {"nonce", "ct", "sig"};
    static constexpr std::string_view REQUEST[] = {"ct", "epk", "nonce"};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    compare(text, REPLY);
    compare(text, REQUEST);
    return 0;
}
