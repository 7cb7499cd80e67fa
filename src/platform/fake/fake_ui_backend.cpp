#include "platform/fake/fake_ui_backend.h"

namespace corvane::platform {

EventLoopProxy FakeUiBackend::create_event_loop() {
    queue = std::make_shared<EventQueue>(nullptr);
    return EventLoopProxy(queue);
}

Result<std::unique_ptr<Window>, std::string> FakeUiBackend::create_window(std::string_view title) {
    if (window_error) return Failure{*window_error};
    window_title = std::string(title);
    auto w = std::make_unique<FakeWindow>();
    w->set_title(title);
    window = w.get();
    return std::unique_ptr<Window>(std::move(w));
}

Result<std::unique_ptr<WebView>, std::string> FakeUiBackend::create_web_view(Window&, const WebViewSettings& settings,
                                                                            WebViewHooks h) {
    if (web_view_error) return Failure{*web_view_error};
    web_view_settings = settings;
    hooks = std::move(h);
    auto v = std::make_unique<FakeWebView>();
    v->navigate(settings.first_url);
    web_view = v.get();
    return std::unique_ptr<WebView>(std::move(v));
}

int FakeUiBackend::run(std::function<void(LoopEvent, ControlFlow&)> handler) {
    ControlFlow flow;
    auto deliver = [&](LoopEvent e) {
        ++events_delivered;
        handler(std::move(e), flow);
        if (flow.exiting()) queue->close();  // later posts fail, as after a real loop has ended
        return flow.exiting();
    };
    while (!scripted.empty()) {
        LoopEvent e = std::move(scripted.front());
        scripted.pop_front();
        if (deliver(std::move(e))) return flow.exit_status;
        while (auto posted = queue->pop())
            if (deliver(std::move(*posted))) return flow.exit_status;
    }
    while (auto posted = queue->pop())
        if (deliver(std::move(*posted))) return flow.exit_status;
    if (deliver(CloseRequested{})) return flow.exit_status;
    return -1;
}

}  // namespace corvane::platform
