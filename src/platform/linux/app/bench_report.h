/*
 * Wraps another backend and forwards each call to it, changing only the page load hook on its way
 * through create_web_view. The new hook calls the old one first, then prints one line with the
 * monotonic time of the first finished load; later loads print nothing.
 */
#pragma once
// Bench builds only: reports on standard error the moment the start page has finished loading, so the
// start-up benchmark can time exec -> first page without watching pixels.
#include <time.h>

#include <cstdio>

#include "platform/backend.h"

namespace corvane::bench {

class ReportingUi final : public platform::UiBackend {
public:
    // Only a reference is kept, so the wrapped backend must outlive this object.
    explicit ReportingUi(platform::UiBackend& inner) : m_inner(inner) {}

    std::string_view page_origin() const override { return m_inner.page_origin(); }
    EventLoopProxy create_event_loop() override { return m_inner.create_event_loop(); }
    Result<std::unique_ptr<platform::Window>, std::string> create_window(std::string_view title) override {
        return m_inner.create_window(title);
    }
    Result<std::unique_ptr<platform::WebView>, std::string> create_web_view(platform::Window& window,
                                                                           const platform::WebViewSettings& settings,
                                                                           platform::WebViewHooks hooks) override {
        auto inner = std::move(hooks.on_page_load);
        // The hook captures nothing of this object, and is mutable because the flag lives in the
        // closure itself.
        hooks.on_page_load = [inner, reported = false](LoadEvent event, std::string_view url) mutable {
            if (inner) inner(event, url);
            if (event == LoadEvent::Finished && !reported) {
                reported = true;
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                // Nanoseconds are padded to nine digits: 12 s and 5000000 ns print as
                // 12.005000000, where an unpadded number would read 12.5000000.
                std::fprintf(stderr, "corvane-bench: start page loaded at %lld.%09ld\n",
                             static_cast<long long>(now.tv_sec), now.tv_nsec);
            }
        };
        return m_inner.create_web_view(window, settings, std::move(hooks));
    }
    int run(std::function<void(LoopEvent, ControlFlow&)> handler) override { return m_inner.run(std::move(handler)); }

private:
    platform::UiBackend& m_inner;
};

}  // namespace corvane::bench
