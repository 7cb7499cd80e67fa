#include "base/base64.h"

#include <sodium.h>

namespace corvane::base64 {

std::string encode(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    if (!decode_append(text, out)) return std::nullopt;
    return out;
}

bool decode_append(std::string_view text, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    // No ignore set, and the whole text must be consumed: libsodium then checks padding and the unused bits.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data() + start), out.size() - start,
                          text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        out.resize(start);
        return false;
    }
    out.resize(start + len);
    return true;
}

}  // namespace corvane::base64
