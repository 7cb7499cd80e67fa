#pragma once
// The wall clock as both sides of an exchange read it: milliseconds since 1970-01-01 UTC.
#include <cstdint>

namespace corvane {

// Signed, so a clock set before 1970 reads as a negative time rather than as a huge one.
std::int64_t wall_clock_ms();

// The same, truncated to 0 before 1970: what a reply's unsigned "ts" is compared with.
inline std::uint64_t system_clock_ms() {
    const std::int64_t now = wall_clock_ms();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace corvane
