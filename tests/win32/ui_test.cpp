// The Win32 window and message loop under wine (an X display is needed for top-level windows).
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "platform/win32/win32_ui.h"

namespace corvane::platform::win32 {
namespace {

using namespace std::chrono_literals;

class Win32Ui : public ::testing::Test {
protected:
    Win32UiBackend ui;
    EventLoopProxy proxy = ui.create_event_loop();

    std::unique_ptr<Win32Window> open_window(std::string_view title = "Corvane") {
        auto made = ui.create_window(title);
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
        if (!made.ok()) return nullptr;
        return std::unique_ptr<Win32Window>(static_cast<Win32Window*>(made.value().release()));
    }
};

SIZE client_size(HWND hwnd) {
    RECT rc{};
    GetClientRect(hwnd, &rc);
    return SIZE{rc.right - rc.left, rc.bottom - rc.top};
}

std::wstring window_text(HWND hwnd) {
    wchar_t buf[256];
    int n = GetWindowTextW(hwnd, buf, 256);
    return std::wstring(buf, static_cast<std::size_t>(n));
}

TEST_F(Win32Ui, WindowOpensVisibleAtTheLogicalSizeWithItsTitle) {
    auto window = open_window("Corvane #2");
    ASSERT_TRUE(window);
    HWND hwnd = window->hwnd();
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_FALSE(IsZoomed(hwnd));
    EXPECT_FALSE(window->is_minimised());
    EXPECT_EQ(window_text(hwnd), L"Corvane #2");
    int dpi = static_cast<int>(GetDpiForWindow(hwnd));
    SIZE size = client_size(hwnd);
    EXPECT_EQ(size.cx, MulDiv(1280, dpi, 96));
    EXPECT_EQ(size.cy, MulDiv(820, dpi, 96));

    window->set_title("Corvane #2 \xE2\x80\x94 \xE2\x98\x85 3");
    EXPECT_EQ(window_text(hwnd), L"Corvane #2 \u2014 \u2605 3");
}

TEST_F(Win32Ui, WindowCannotBeDraggedSmallerThanTheMinimum) {
    auto window = open_window();
    ASSERT_TRUE(window);
    HWND hwnd = window->hwnd();
    MINMAXINFO info{};
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    // The smallest frame the user can drag to holds exactly the minimum client area.
    SetWindowPos(hwnd, nullptr, 0, 0, info.ptMinTrackSize.x, info.ptMinTrackSize.y,
                 SWP_NOMOVE | SWP_NOZORDER);
    int dpi = static_cast<int>(GetDpiForWindow(hwnd));
    SIZE size = client_size(hwnd);
    EXPECT_EQ(size.cx, MulDiv(480, dpi, 96));
    EXPECT_EQ(size.cy, MulDiv(360, dpi, 96));
    // No maximum: it can still be maximised past the initial size.
    ShowWindow(hwnd, SW_MAXIMIZE);
    EXPECT_TRUE(IsZoomed(hwnd));
}

TEST_F(Win32Ui, ActiveAndMinimisedStatesFollowTheWindow) {
    auto window = open_window();
    ASSERT_TRUE(window);
    SetActiveWindow(window->hwnd());
    EXPECT_TRUE(window->is_active());
    auto other = open_window("Other");
    ASSERT_TRUE(other);
    SetActiveWindow(other->hwnd());
    EXPECT_FALSE(window->is_active());

    ShowWindow(window->hwnd(), SW_MINIMIZE);
    EXPECT_TRUE(window->is_minimised());
    ShowWindow(window->hwnd(), SW_RESTORE);
    EXPECT_FALSE(window->is_minimised());
    window->request_attention();  // must not disturb the window either way
    EXPECT_TRUE(IsWindow(window->hwnd()));
}

TEST(Attention, FlashesCaptionAndTaskbarUntilTheWindowComesForward) {
    HWND fake = reinterpret_cast<HWND>(static_cast<std::intptr_t>(0x1234));
    FLASHWINFO info = attention_flash_info(fake);
    EXPECT_EQ(info.cbSize, 32u);
    EXPECT_EQ(info.hwnd, fake);
    EXPECT_EQ(info.dwFlags, 15u);
    EXPECT_EQ(info.uCount, 4294967295u);
    EXPECT_EQ(info.dwTimeout, 0u);
}

TEST_F(Win32Ui, CloseRequestReachesTheHandlerWhichEndsTheLoop) {
    auto window = open_window();
    ASSERT_TRUE(window);
    PostMessageW(window->hwnd(), WM_CLOSE, 0, 0);
    int closes = 0;
    int status = ui.run([&](LoopEvent event, ControlFlow& flow) {
        if (std::holds_alternative<CloseRequested>(event)) {
            ++closes;
            flow.exit(7);
        } else {
            flow.wait_until(Clock::now() + 10s);
        }
    });
    EXPECT_EQ(status, 7);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(IsWindow(window->hwnd()));  // start-up releases it, not the close request
    // An event posted after the loop ended is refused, and its poster ignores that.
    EXPECT_FALSE(proxy.post(TitleChanged{"late"}));
}

TEST_F(Win32Ui, PostsFromAnotherThreadArriveInOrderOnTheLoopThread) {
    constexpr int COUNT = 2000;
    std::thread poster([p = proxy.clone()] {
        for (int i = 0; i < COUNT; ++i) p.post(TitleChanged{std::to_string(i)});
    });
    const DWORD loop_thread = GetCurrentThreadId();
    std::vector<std::string> seen;
    bool always_on_loop_thread = true;
    int status = ui.run([&](LoopEvent event, ControlFlow& flow) {
        always_on_loop_thread = always_on_loop_thread && GetCurrentThreadId() == loop_thread;
        flow.wait_until(Clock::now() + 30s);
        if (auto* app = std::get_if<AppEvent>(&event)) {
            seen.push_back(std::get<TitleChanged>(*app).title);
            if (seen.size() == COUNT) flow.exit(0);
        }
    });
    poster.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(always_on_loop_thread);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST_F(Win32Ui, WakesAtTheDeadlineAndNeverBefore) {
    std::vector<Clock::time_point> deadlines, woken;
    int status = ui.run([&](LoopEvent event, ControlFlow& flow) {
        if (std::holds_alternative<WakeUp>(event)) woken.push_back(Clock::now());
        if (woken.size() == 4) return flow.exit(0);
        deadlines.push_back(Clock::now() + 60ms);
        flow.wait_until(deadlines.back());
    });
    EXPECT_EQ(status, 0);
    ASSERT_EQ(woken.size(), 4u);
    ASSERT_EQ(deadlines.size(), 3u);
    // The first turn comes at once; each later wake-up answers the deadline set before it.
    for (std::size_t i = 0; i < deadlines.size(); ++i) EXPECT_GE(woken[i + 1], deadlines[i]) << i;
}

TEST_F(Win32Ui, APostWakesTheLoopLongBeforeItsDeadline) {
    std::thread poster([p = proxy.clone()] {
        std::this_thread::sleep_for(100ms);
        p.post(TitleChanged{"now"});
    });
    std::vector<std::string> order;
    int status = ui.run([&](LoopEvent event, ControlFlow& flow) {
        if (std::holds_alternative<WakeUp>(event)) order.push_back("wake");
        if (std::holds_alternative<AppEvent>(event)) {
            order.push_back("event");
            return flow.exit(0);
        }
        flow.wait_until(Clock::now() + 60s);
    });
    poster.join();
    EXPECT_EQ(status, 0);
    // Only the first turn's wake-up: the post ended the wait, not the deadline.
    EXPECT_EQ(order, (std::vector<std::string>{"wake", "event"}));
}

// Stands in for the modal loop Windows runs while the user drags or sizes a window: a nested message pump
// inside a window procedure, outside the backend's own loop.
constexpr UINT WM_RUN_MODAL = WM_APP + 7;
bool g_in_modal = false;
bool g_modal_done = false;

LRESULT CALLBACK modal_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_RUN_MODAL) return DefWindowProcW(hwnd, msg, wp, lp);
    g_in_modal = true;
    for (auto end = Clock::now() + 700ms; Clock::now() < end;) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    g_in_modal = false;
    g_modal_done = true;
    return 0;
}

TEST_F(Win32Ui, DeadlinesKeepFiringInsideAModalLoop) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = modal_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"CorvaneTestModal";
    RegisterClassExW(&wc);
    HWND modal = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                                 nullptr);
    ASSERT_TRUE(modal);
    PostMessageW(modal, WM_RUN_MODAL, 0, 0);
    int wakes_in_modal = 0;
    int status = ui.run([&](LoopEvent event, ControlFlow& flow) {
        if (std::holds_alternative<WakeUp>(event) && g_in_modal) ++wakes_in_modal;
        if (g_modal_done) return flow.exit(0);
        flow.wait_until(Clock::now() + 100ms);
    });
    DestroyWindow(modal);
    EXPECT_EQ(status, 0);
    // About seven in 700 ms; none at all if only the backend's own loop watched the deadline.
    EXPECT_GE(wakes_in_modal, 3);
}

}  // namespace
}  // namespace corvane::platform::win32
