/*
 * Wraps another UI backend and forwards every call to it. Only create_web_view changes anything:
 * it swaps the page-load hook for one that runs the caller's hook first, then prints a timestamp
 * at the first Finished event.
 */
#pragma once
// Bench builds only: reports on standard error the moment the start page has finished loading, so the
// start-up benchmark can time exec -> first page without watching pixels.
#include <time.h>

#include <cstdio>

#include "seam/backend.h"

namespace corvane::bench {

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
        // Taken out before the slot is overwritten; the new lambda owns it and needs nothing from
        // this wrapper.
        auto inner = std::move(hooks.on_page_load);
        // The flag lives in the hook, so later loads in the same web view stay silent.
        hooks.on_page_load = [inner, reported = false](LoadEvent event, std::string_view url) mutable {
            if (inner) inner(event, url);
            if (event == LoadEvent::Finished && !reported) {
                reported = true;
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                // Nanoseconds are zero-padded to nine digits: 12 s and 5000000 ns print as
                // 12.005000000.
                std::fprintf(stderr, "corvane-bench: start page loaded at %lld.%09ld\n",
                             static_cast<long long>(now.tv_sec), now.tv_nsec);
            }
        };
        return m_inner.create_web_view(window, settings, std::move(hooks));
    }
    std::function<void()> waker() override { return m_inner.waker(); }
    void wait_until(Clock::time_point deadline, const std::function<Clock::time_point()>& serve) override {
        m_inner.wait_until(deadline, serve);
    }

private:
    // Not owned: the wrapped backend must outlive this object.
    platform::UiBackend& m_inner;
};

}  // namespace corvane::bench
