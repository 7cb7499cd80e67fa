/*
 * Gathers a stream in reads of up to 16 KiB.
 */
#include "base/bounded_read.h"

#include <array>

namespace corvane {

std::optional<std::string> read_at_most(std::size_t limit, const ReadSome& read_some) {
    std::string out;
    std::array<char, 16 * 1024> chunk;
    for (;;) {
        std::optional<std::size_t> got = read_some(chunk);
        if (!got || *got > chunk.size()) return std::nullopt;
        if (*got == 0) return out;
        out.append(chunk.data(), *got);
        // Tested after appending, so a stream of exactly limit bytes still succeeds.
        if (out.size() > limit) return std::nullopt;
    }
}

}  // namespace corvane
