#pragma once
// The OS cryptographic random source, as the launcher, the service and the tools all draw from it.
#include <cstdint>
#include <span>

namespace corvane {

// Safe to call from any thread. False when it fails.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual bool fill(std::span<std::uint8_t> out) noexcept = 0;
};

// The system's own: getrandom(2) on Linux, ProcessPrng (BCryptGenRandom where it is missing) on Windows.
class SystemRandom final : public RandomSource {
public:
    bool fill(std::span<std::uint8_t> out) noexcept override;
};

}  // namespace corvane
