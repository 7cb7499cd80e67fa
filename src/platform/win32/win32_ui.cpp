#include "platform/win32/win32_ui.h"

#include <algorithm>
#include <climits>

#include "platform/win32/win32_text.h"

namespace corvane::platform::win32 {
namespace {

constexpr wchar_t MAIN_CLASS[] = L"CorvaneMainWindow";
constexpr wchar_t WAKE_CLASS[] = L"CorvaneWake";
constexpr UINT WM_CORVANE_WAKE = WM_APP + 1;
constexpr UINT_PTR DEADLINE_TIMER = 1;
constexpr DWORD MAIN_STYLE = WS_OVERLAPPEDWINDOW;

HINSTANCE instance() { return GetModuleHandleW(nullptr); }

Win32UiBackend* backend_of(HWND hwnd) {
    return reinterpret_cast<Win32UiBackend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

void remember_backend(HWND hwnd, LPARAM create_params) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(create_params);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
}

std::string last_error_text(const char* what) {
    DWORD code = GetLastError();
    wchar_t* msg = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<LPWSTR>(&msg), 0, nullptr);
    std::string text = std::string(what) + " failed (error " + std::to_string(code) + ")";
    if (n && msg) {
        std::wstring_view m(msg, n);
        while (!m.empty() && (m.back() == L'\n' || m.back() == L'\r' || m.back() == L' ')) m.remove_suffix(1);
        text += ": " + narrow(m);
    }
    LocalFree(msg);
    return text;
}

// The outer window size whose client area is `logical` at this DPI.
SIZE frame_size_for(SIZE logical, UINT dpi) {
    RECT r{0, 0, MulDiv(logical.cx, static_cast<int>(dpi), 96),
           MulDiv(logical.cy, static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&r, MAIN_STYLE, FALSE, 0, dpi);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

LRESULT CALLBACK main_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_NCCREATE:
            remember_backend(hwnd, lp);
            break;
        case WM_GETMINMAXINFO: {
            SIZE min = frame_size_for(MINIMUM_CLIENT_SIZE, GetDpiForWindow(hwnd));
            reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = POINT{min.cx, min.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            const RECT* r = reinterpret_cast<const RECT*>(lp);
            SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_CLOSE:
            // The controller decides; the window itself goes when start-up releases it.
            if (auto* b = backend_of(hwnd)) b->on_close_request();
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK wake_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) remember_backend(hwnd, lp);
    if (msg == WM_CORVANE_WAKE) {
        if (auto* b = backend_of(hwnd)) b->on_wake();
        return 0;
    }
    if (msg == WM_TIMER && wp == DEADLINE_TIMER) {
        if (auto* b = backend_of(hwnd)) b->on_deadline_timer();
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

bool register_class(const wchar_t* name, WNDPROC proc, HCURSOR cursor, HBRUSH background) {
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    if (GetClassInfoExW(instance(), name, &existing)) return true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance();
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.lpszClassName = name;
    // No icon here: Windows shows the executable's first icon resource.
    return RegisterClassExW(&wc) != 0;
}

}  // namespace

void declare_dpi_awareness() { SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2); }

FLASHWINFO attention_flash_info(HWND window) {
    FLASHWINFO info{};
    info.cbSize = sizeof info;
    info.hwnd = window;
    info.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    info.uCount = UINT_MAX;
    info.dwTimeout = 0;  // the cursor blink rate
    return info;
}

Win32Window::~Win32Window() {
    if (IsWindow(m_hwnd)) DestroyWindow(m_hwnd);
}

void Win32Window::set_title(std::string_view title) { SetWindowTextW(m_hwnd, widen(title).c_str()); }

bool Win32Window::is_active() { return GetActiveWindow() == m_hwnd; }

bool Win32Window::is_minimised() { return IsIconic(m_hwnd) != FALSE; }

void Win32Window::request_attention() {
    FLASHWINFO info = attention_flash_info(m_hwnd);
    FlashWindowEx(&info);  // result ignored
}

Win32UiBackend::~Win32UiBackend() {
    if (m_queue) m_queue->close();
    if (m_wake_window) DestroyWindow(m_wake_window);
}

EventLoopProxy Win32UiBackend::create_event_loop() {
    declare_dpi_awareness();
    register_class(WAKE_CLASS, wake_proc, nullptr, nullptr);
    m_wake_window =
        CreateWindowExW(0, WAKE_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance(), this);
    // One wake message stands for any number of posts: the loop drains the whole queue when it arrives.
    HWND target = m_wake_window;
    auto posted = m_wake_posted;
    m_queue = std::make_shared<EventQueue>([target, posted] {
        if (!posted->exchange(true)) PostMessageW(target, WM_CORVANE_WAKE, 0, 0);
    });
    return EventLoopProxy(m_queue);
}

Result<std::unique_ptr<Window>, std::string> Win32UiBackend::create_window(std::string_view title) {
    declare_dpi_awareness();
    if (!register_class(MAIN_CLASS, main_proc, LoadCursorW(nullptr, IDC_ARROW),
                        GetSysColorBrush(COLOR_WINDOW)))
        return Failure(last_error_text("RegisterClassExW"));
    HWND hwnd = CreateWindowExW(0, MAIN_CLASS, widen(title).c_str(), MAIN_STYLE, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance(), this);
    if (!hwnd) return Failure(last_error_text("CreateWindowExW"));
    // Sized once it exists, so that the DPI is that of the monitor the system placed it on.
    SIZE frame = frame_size_for(INITIAL_CLIENT_SIZE, GetDpiForWindow(hwnd));
    SetWindowPos(hwnd, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);
    UpdateWindow(hwnd);
    return std::unique_ptr<Window>(std::make_unique<Win32Window>(hwnd));
}

Result<std::unique_ptr<WebView>, std::string> Win32UiBackend::create_web_view(Window&, const WebViewSettings&,
                                                                              WebViewHooks) {
    return Failure(std::string("no WebView2 binding in this build"));
}

bool Win32UiBackend::can_deliver() const { return m_running && !m_in_handler && !m_flow.exiting(); }

void Win32UiBackend::deliver(LoopEvent event) {
    m_in_handler = true;
    try {
        m_handler(std::move(event), m_flow);
    } catch (...) {
        // Never let it unwind through the system's window procedures; run() rethrows it.
        m_error = std::current_exception();
        m_flow.exit(1);
    }
    m_in_handler = false;
    arm_deadline_timer();
}

void Win32UiBackend::deliver_pending() {
    if (m_close_pending && can_deliver()) {
        m_close_pending = false;
        deliver(CloseRequested{});
    }
    while (m_queue && can_deliver()) {
        auto event = m_queue->pop();
        if (!event) break;
        deliver(std::move(*event));
    }
}

void Win32UiBackend::on_close_request() {
    m_close_pending = true;
    deliver_pending();
}

void Win32UiBackend::on_wake() {
    m_wake_posted->store(false);
    deliver_pending();
}

void Win32UiBackend::arm_deadline_timer() {
    // Our own loop waits for the deadline itself; the timer is for the modal loops Windows runs while the
    // user drags or sizes the window, which dispatch it to the wake window all the same.
    if (!m_wake_window || m_flow.exiting()) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(m_flow.deadline - Clock::now()).count();
    SetTimer(m_wake_window, DEADLINE_TIMER,
             static_cast<UINT>(std::clamp<long long>(left + 1, USER_TIMER_MINIMUM, INT_MAX)), nullptr);
}

void Win32UiBackend::on_deadline_timer() {
    if (can_deliver() && Clock::now() >= m_flow.deadline) deliver(WakeUp{});
}

int Win32UiBackend::run(std::function<void(LoopEvent, ControlFlow&)> handler) {
    m_handler = std::move(handler);
    m_flow = ControlFlow{};
    m_flow.wait_until(Clock::now());  // the first turn comes at once
    m_running = true;
    arm_deadline_timer();
    while (!m_flow.exiting()) {
        MSG msg;
        // Window procedures deliver close requests and posted events as they are dispatched.
        while (!m_flow.exiting() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        deliver_pending();  // a wake message may have come while the handler was busy
        if (m_flow.exiting()) break;
        auto now = Clock::now();
        if (now >= m_flow.deadline) {
            deliver(WakeUp{});
            continue;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_flow.deadline - now).count();
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::min<long long>(wait, INT_MAX)),
                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    m_running = false;
    if (m_wake_window) KillTimer(m_wake_window, DEADLINE_TIMER);
    if (m_queue) m_queue->close();  // later posts fail and are ignored by their posters
    m_handler = nullptr;
    if (m_error) std::rethrow_exception(std::exchange(m_error, nullptr));
    return m_flow.exit_status;
}

}  // namespace corvane::platform::win32
