// The one OS call base makes: its random source has no other home that every program links.
#include "base/random.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>  // first: bcrypt.h relies on its types
// clang-format on
#include <bcrypt.h>

#include <algorithm>
#else
#include <sys/random.h>

#include <cerrno>
#endif

namespace corvane {

#ifdef _WIN32

namespace {

using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

// Looked up at run time (older Windows and wine lack it), from the system folder only.
ProcessPrngFn process_prng() {
    static const ProcessPrngFn fn = [] {
        HMODULE m = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return m ? reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void*>(GetProcAddress(m, "ProcessPrng")))
                 : nullptr;
    }();
    return fn;
}

}  // namespace

bool SystemRandom::fill(std::span<std::uint8_t> out) noexcept {
    if (auto prng = process_prng()) return prng(out.data(), out.size()) != FALSE;
    // BCryptGenRandom takes a 32-bit length.
    std::size_t done = 0;
    while (done < out.size()) {
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            return false;
        done += n;
    }
    return true;
}

#else

bool SystemRandom::fill(std::span<std::uint8_t> out) noexcept {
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

#endif

}  // namespace corvane
