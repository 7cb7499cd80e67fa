#pragma once
// The Linux UI backend: GTK 3 window, WebKitGTK 4.1 web view, GLib main loop.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/backend.h"

namespace corvane::platform {

class GtkUiBackend final : public UiBackend {
public:
    GtkUiBackend();
    ~GtkUiBackend() override;
    GtkUiBackend(const GtkUiBackend&) = delete;
    GtkUiBackend& operator=(const GtkUiBackend&) = delete;

    // WebKitGTK serves a custom scheme under its own origin: scheme://host.
    std::string_view page_origin() const override { return "corvane://localhost"; }

    EventLoopProxy create_event_loop() override;
    Result<std::unique_ptr<Window>, std::string> create_window(std::string_view title) override;
    Result<std::unique_ptr<WebView>, std::string> create_web_view(Window& window, const WebViewSettings& settings,
                                                                 WebViewHooks hooks) override;
    int run(std::function<void(LoopEvent, ControlFlow&)> handler) override;

    // Hands one event to the running handler; window signals use it for the close request.
    void deliver(LoopEvent event);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Opens the display once per process; the failure text is GTK's own.
Result<Unit, std::string> ensure_gtk();

}  // namespace corvane::platform
