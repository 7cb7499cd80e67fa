#include "base/base64.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace corvane::base64 {
namespace {

// Any character outside the alphabet sets this bit, above the 24 bits of a group.
constexpr std::uint32_t BAD = 0x01000000;

// One table per position in a group of four: the character's six bits already shifted to their place in
// the 24-bit group, or BAD. A group then decodes with four lookups, three ORs and one test.
using Table = std::array<std::uint32_t, 256>;
constexpr std::array<Table, 4> make_tables() {
    std::array<Table, 4> tables{};
    for (int position = 0; position < 4; ++position) {
        for (int c = 0; c < 256; ++c) {
            int value = -1;
            if (c >= 'A' && c <= 'Z') value = c - 'A';
            if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
            if (c >= '0' && c <= '9') value = c - '0' + 52;
            if (c == '+') value = 62;
            if (c == '/') value = 63;
            tables[position][c] = value < 0 ? BAD : static_cast<std::uint32_t>(value) << (18 - 6 * position);
        }
    }
    return tables;
}
constexpr std::array<Table, 4> TABLES = make_tables();

std::uint32_t group(const unsigned char* in, int data_chars) {
    std::uint32_t v = 0;
    for (int i = 0; i < data_chars; ++i) v |= TABLES[i][in[i]];
    return v;
}

// Decodes `text` into `out`, which has room for decoded_size(text) bytes. The full groups are decoded
// without a branch each and checked once at the end; only the last group may carry padding:
//   "Zm9v" -> 3 bytes   "Zm8=" -> 2 bytes, low 2 bits of "8" zero   "Zg==" -> 1 byte, low 4 bits of "g" zero
// "=" anywhere else, a length that is not a multiple of 4, or any other character fails.
bool decode_to(std::string_view text, unsigned char* out) {
    if (text.size() % 4 != 0) return false;
    if (text.empty()) return true;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t full = text.size() / 4 - 1;
    std::uint32_t seen = 0;
    for (std::size_t g = 0; g < full; ++g, in += 4, out += 3) {
        const std::uint32_t v = group(in, 4);
        seen |= v;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
    }
    const int data_chars = in[3] != '=' ? 4 : in[2] != '=' ? 3 : 2;
    const std::uint32_t v = group(in, data_chars);
    // The bits of the bytes the padding stands for must be zero.
    const std::uint32_t unused = data_chars == 4 ? 0 : data_chars == 3 ? 0xFF : 0xFFFF;
    if ((seen | v) & BAD || (v & unused) != 0) return false;
    for (int i = 0; i < data_chars - 1; ++i) out[i] = static_cast<unsigned char>(v >> (16 - 8 * i));
    return true;
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::size_t decoded_size(std::string_view text) noexcept {
    if (text.empty() || text.size() % 4 != 0) return text.size() / 4 * 3;
    const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
    return text.size() / 4 * 3 - padding;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    if (!decode_append(text, out)) return std::nullopt;
    return out;
}

bool decode_append(std::string_view text, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + decoded_size(text));
    if (!decode_to(text, reinterpret_cast<unsigned char*>(out.data() + start))) {
        out.resize(start);
        return false;
    }
    return true;
}

}  // namespace corvane::base64
