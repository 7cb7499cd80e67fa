#pragma once
// A UI backend for headless tests: records what start-up asked for and runs a scripted loop.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/fake/fake_platform.h"

namespace corvane::platform {

class FakeUiBackend : public UiBackend {
public:
    std::string_view page_origin() const override { return origin; }
    EventLoopProxy create_event_loop() override;
    Result<std::unique_ptr<Window>, std::string> create_window(std::string_view title) override;
    Result<std::unique_ptr<WebView>, std::string> create_web_view(Window& window, const WebViewSettings& settings,
                                                                 WebViewHooks hooks) override;
    // Delivers the scripted window events first, then whatever was posted, then a close request, stopping as
    // soon as the handler asks to exit. Returns the handler's status (or -1 if it never exits).
    int run(std::function<void(LoopEvent, ControlFlow&)> handler) override;

    // Knobs.
    std::string origin = "corvane://localhost";
    std::optional<std::string> window_error;    // create_window fails with this text
    std::optional<std::string> web_view_error;  // create_web_view fails with this text
    std::deque<LoopEvent> scripted;             // delivered by run() before the posted events

    // Record.
    std::optional<std::string> window_title;
    std::optional<WebViewSettings> web_view_settings;
    WebViewHooks hooks;
    FakeWindow* window = nullptr;    // owned by the caller of create_window
    FakeWebView* web_view = nullptr;  // owned by the caller of create_web_view
    std::shared_ptr<EventQueue> queue;
    int events_delivered = 0;
};

}  // namespace corvane::platform
