#pragma once
// A RandomSource whose bytes and failures the test chooses. Header-only, so the fuzz build, which builds
// none of the test libraries, can use it too.
#include <cstdint>
#include <span>

#include "seam/os.h"

namespace corvane::platform {

// Byte k of the sequence is (first + k * step) mod 256. Across draws it either starts over, so every draw
// of one size gets the same bytes, or runs on, so draws differ yet every run gets the same ones:
//
//   {0, 11, StartsOver}:  draw of 3 -> 00 0b 16, next draw of 3 -> 00 0b 16
//   {7, 1, RunsOn}:       draw of 3 -> 07 08 09, next draw of 3 -> 0a 0b 0c
enum class Sequence { StartsOver, RunsOn };
struct ByteRule {
    std::uint8_t first = 0;
    std::uint8_t step = 1;
    Sequence across_draws = Sequence::StartsOver;
};

// For one thread at a time.
class ScriptedRandom final : public RandomSource {
public:
    explicit ScriptedRandom(ByteRule rule) : m_rule(rule) {}

    // Every draw from the n-th on fails, counting from 1 at construction; 0 never fails.
    void fail_from_draw(int n) { m_fail_from = n; }
    void fail_from_now() { m_fail_from = m_draws + 1; }

    bool fill(std::span<std::uint8_t> out) noexcept override {
        ++m_draws;
        if (m_fail_from != 0 && m_draws >= m_fail_from) return false;
        if (m_rule.across_draws == Sequence::StartsOver) m_next = 0;
        for (std::uint8_t& b : out) b = static_cast<std::uint8_t>(m_rule.first + m_next++ * m_rule.step);
        return true;
    }

private:
    ByteRule m_rule;
    int m_fail_from = 0;
    int m_draws = 0;
    std::uint32_t m_next = 0;  // wraps at a multiple of 256, so the sequence stays the same
};

}  // namespace corvane::platform
