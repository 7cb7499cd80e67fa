#pragma once
// Bench builds only. On standard error: the moment the start page has finished loading, so the start-up
// benchmark can time exec -> first page without watching pixels; and every few seconds how many turns the
// main loop has taken and how many titles and finished page loads the web view has reported, for the
// endurance benchmark.
#include <glib.h>
#include <time.h>

#include <cstdio>

#include "seam/backend.h"

namespace corvane::bench {

inline long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Only the UI thread touches these: the hooks and the main loop's poll both run there.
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

class ReportingUi final : public platform::UiBackend {
public:
    explicit ReportingUi(platform::UiBackend& inner) : m_inner(inner) {}

    std::string_view page_origin() const override { return m_inner.page_origin(); }
    platform::WebViewUnavailable web_view_unavailable() const override {
        return m_inner.web_view_unavailable();
    }
    Result<std::unique_ptr<platform::Window>, std::string> create_window(
        std::string_view title, std::function<void()> on_close) override {
        return m_inner.create_window(title, std::move(on_close));
    }
    Result<std::unique_ptr<platform::WebView>, std::string> create_web_view(
        platform::Window& window, const platform::WebViewSettings& settings,
        platform::WebViewHooks hooks) override {
        auto inner = std::move(hooks.on_page_load);
        hooks.on_page_load = [inner, reported = false](LoadEvent event, std::string_view url) mutable {
            if (inner) inner(event, url);
            if (event != LoadEvent::Finished) return;
            ++counts.loads;
            if (!reported) {
                reported = true;
                const long long now = monotonic_ns();
                std::fprintf(stderr, "corvane-bench: start page loaded at %lld.%09lld\n", now / 1000000000LL,
                             now % 1000000000LL);
            }
        };
        auto title = std::move(hooks.on_title_changed);
        hooks.on_title_changed = [title](std::string text) {
            ++counts.titles;
            if (title) title(std::move(text));
        };
        return m_inner.create_web_view(window, settings, std::move(hooks));
    }
    std::function<void()> waker() override { return m_inner.waker(); }
    void wait_until(Clock::time_point deadline, const std::function<Clock::time_point()>& serve) override {
        m_inner.wait_until(deadline, serve);
    }

private:
    platform::UiBackend& m_inner;
};

}  // namespace corvane::bench
