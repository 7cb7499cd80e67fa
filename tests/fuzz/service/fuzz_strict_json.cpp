// The strict JSON reader on arbitrary bytes. Whatever it accepts must write back compactly and read
// again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = corvane::json::parse_strict(text);
    if (!value) return 0;
    const std::string written = corvane::json::write_compact(*value);
    auto again = corvane::json::parse_strict(written);
    if (!again || *again != *value || corvane::json::write_compact(*again) != written) std::abort();
    if (value->is_object()) {
        std::string s;
        bool b = false;
        std::uint64_t n = 0;
        for (const auto& [name, member] : value->items()) {
            (void)member;
            (void)corvane::json::get_string(*value, name, s);
            (void)corvane::json::get_bool(*value, name, b);
            (void)corvane::json::get_u64(*value, name, n);
        }
    }
    return 0;
}
