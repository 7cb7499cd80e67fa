#pragma once
// What start-up asks of a UI backend: the event loop, the main window and the web view with its hooks.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "page/endpoint_types.h"
#include "platform/ui.h"
#include "shell/event_loop.h"
#include "shell/result.h"

namespace corvane::platform {

// The five hooks; every one is called on the UI thread.
struct WebViewHooks {
    std::function<EndpointResponse(const EndpointRequest&)> scheme_request;  // custom scheme "corvane"
    std::function<bool(std::string_view url)> allow_navigation;              // main-frame navigations
    std::function<void(std::string_view url)> on_new_window;                 // always denied afterwards
    std::function<void(LoadEvent, std::string_view url)> on_page_load;
    std::function<void(std::string title)> on_title_changed;
};

struct WebViewSettings {
    std::filesystem::path data_dir;  // the slot's profile folder
    std::string locale;              // preferred language of the web view
    std::string first_url;           // loaded as soon as the web view exists
};

class UiBackend {
public:
    virtual ~UiBackend() = default;

    // The page origin under which this web view serves the custom scheme.
    virtual std::string_view page_origin() const = 0;

    // Creates the loop's queue on the main thread; the proxy may then go to any thread.
    virtual EventLoopProxy create_event_loop() = 0;
    // Failure carries the toolkit's error text.
    virtual Result<std::unique_ptr<Window>, std::string> create_window(std::string_view title) = 0;
    virtual Result<std::unique_ptr<WebView>, std::string> create_web_view(Window& window,
                                                                         const WebViewSettings& settings,
                                                                         WebViewHooks hooks) = 0;
    // Runs until the handler sets exit; hands every event to the handler one at a time, in order.
    // Returns the exit status the handler set.
    virtual int run(std::function<void(LoopEvent, ControlFlow&)> handler) = 0;
};

}  // namespace corvane::platform
