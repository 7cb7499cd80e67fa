#include "platform/linux/random/linux_random.h"

#include <sys/random.h>

#include <cerrno>

namespace corvane::platform {

bool LinuxRandom::fill(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;  // a signal before any byte; try again
            return false;
        }
        // Requests above 256 bytes may come back short when a signal arrives.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace corvane::platform
