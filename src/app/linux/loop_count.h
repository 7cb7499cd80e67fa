#pragma once
// Bench builds only: what the launcher's bench build and the endurance benchmark's bare window both report
// on standard error, in the same words, so one harness reads either: the moment the first page finished
// loading, then every few seconds the main loop's turns and the titles and finished loads seen so far.
#include <glib.h>
#include <time.h>

#include <cstdio>

namespace corvane::bench {

inline long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Only the UI thread touches these: the web view's signals and the main loop's poll both run there.
struct Counts {
    unsigned long long turns = 0;
    unsigned long long titles = 0;
    unsigned long long loads = 0;
    long long next_report_ns = 0;
};
inline Counts counts;
constexpr long long REPORT_EVERY_NS = 5'000'000'000LL;

// Every iteration of the default main context polls once, so the poll function counts its turns. The report
// rides on the same call: no source of its own that would add turns.
inline gint counting_poll(GPollFD* fds, guint count, gint timeout) {
    const gint ready = g_poll(fds, count, timeout);
    ++counts.turns;
    const long long now = monotonic_ns();
    if (now >= counts.next_report_ns) {
        counts.next_report_ns = now + REPORT_EVERY_NS;
        std::fprintf(stderr, "corvane-bench: turns %llu titles %llu loads %llu at %lld.%09lld\n",
                     counts.turns, counts.titles, counts.loads, now / 1000000000LL, now % 1000000000LL);
    }
    return ready;
}

inline void count_loop_turns() { g_main_context_set_poll_func(nullptr, &counting_poll); }

// A finished page load; the first is reported with its moment, for the start-up benchmark.
inline void count_finished_load() {
    if (counts.loads++ != 0) return;
    const long long now = monotonic_ns();
    std::fprintf(stderr, "corvane-bench: start page loaded at %lld.%09lld\n", now / 1000000000LL,
                 now % 1000000000LL);
}

}  // namespace corvane::bench
