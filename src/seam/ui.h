#pragma once
// The UI seam: the window and the web view as the controller uses them, on the UI thread only.
#include <string>
#include <string_view>

namespace corvane::platform {

class WebView {
public:
    virtual ~WebView() = default;
    // Evaluates a script in the current top-level document; returns at once, result and errors ignored.
    virtual void run_script(std::string_view script) = 0;
    // Top-level navigation; the navigation rule still applies. Failures ignored.
    virtual void navigate(std::string_view url) = 0;
    // The address of the document the main frame shows now (a load in progress counts once it started).
    virtual std::string current_url() = 0;
    // Loads the document shown again, as the user's reload key would. Failures ignored.
    virtual void reload() = 0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual void set_title(std::string_view title) = 0;
    virtual bool is_active() = 0;
    virtual bool is_minimised() = 0;
    // Flashes the window/taskbar entry until the window comes to the foreground; whether to ask is the
    // caller's decision. Failures ignored.
    virtual void request_attention() = 0;
};

}  // namespace corvane::platform
