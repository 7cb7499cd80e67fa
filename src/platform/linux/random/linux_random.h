#pragma once
// The kernel's cryptographic random source.
#include "platform/os.h"

namespace corvane::platform {

class LinuxRandom : public RandomSource {
public:
    // getrandom(2) from the urandom pool, blocking only until the pool was first seeded.
    bool fill(std::span<std::uint8_t> out) noexcept override;
};

}  // namespace corvane::platform
