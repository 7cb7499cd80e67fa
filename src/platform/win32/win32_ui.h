#pragma once
// The UI backend over Win32: the main window, a message loop that also waits for the controller's
// deadline, and the wake-up window that the event-loop proxy posts to.
#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/backend.h"

namespace corvane::platform::win32 {

// Client size at creation and the smallest the user can drag to, in 1/96-inch pixels.
inline constexpr SIZE INITIAL_CLIENT_SIZE{1280, 820};
inline constexpr SIZE MINIMUM_CLIENT_SIZE{480, 360};

// Per-monitor (v2) DPI awareness; must come before the first window. Later calls change nothing.
void declare_dpi_awareness();

// The flash request: caption and taskbar button until the window comes to the foreground.
FLASHWINFO attention_flash_info(HWND window);

class Win32Window : public Window {
public:
    explicit Win32Window(HWND hwnd) : m_hwnd(hwnd) {}
    ~Win32Window() override;
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    void set_title(std::string_view title) override;
    bool is_active() override;
    bool is_minimised() override;
    void request_attention() override;

    HWND hwnd() const { return m_hwnd; }

private:
    HWND m_hwnd;
};

class Win32UiBackend : public UiBackend {
public:
    Win32UiBackend() = default;
    ~Win32UiBackend() override;
    Win32UiBackend(const Win32UiBackend&) = delete;
    Win32UiBackend& operator=(const Win32UiBackend&) = delete;

    std::string_view page_origin() const override { return "http://corvane.localhost"; }
    EventLoopProxy create_event_loop() override;
    Result<std::unique_ptr<Window>, std::string> create_window(std::string_view title) override;
    // No WebView2 binding exists in this build, so this always fails and start-up takes its
    // missing-runtime path.
    Result<std::unique_ptr<WebView>, std::string> create_web_view(Window& window,
                                                                  const WebViewSettings& settings,
                                                                  WebViewHooks hooks) override;
    int run(std::function<void(LoopEvent, ControlFlow&)> handler) override;

    // Called from the window procedures.
    void on_close_request();
    void on_wake();
    void on_deadline_timer();

private:
    bool can_deliver() const;
    void deliver(LoopEvent event);
    void deliver_pending();
    void arm_deadline_timer();

    std::shared_ptr<EventQueue> m_queue;
    std::shared_ptr<std::atomic<bool>> m_wake_posted = std::make_shared<std::atomic<bool>>(false);
    HWND m_wake_window = nullptr;

    std::function<void(LoopEvent, ControlFlow&)> m_handler;
    ControlFlow m_flow;
    bool m_running = false;
    bool m_in_handler = false;
    bool m_close_pending = false;
    std::exception_ptr m_error;
};

}  // namespace corvane::platform::win32
