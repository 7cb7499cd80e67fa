/*
 * Reads the system clock in whole milliseconds, truncating toward zero: 1.9 gives 1.
 */
#include "base/clock.h"

#include <chrono>

namespace corvane {

std::int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace corvane
