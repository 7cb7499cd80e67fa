/*
 * Writes two digits per byte, high four bits first: 0x3a gives 3, then a.
 */
#include "base/hex.h"

namespace corvane {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0x0f];
    }
    return out;
}

}  // namespace corvane
