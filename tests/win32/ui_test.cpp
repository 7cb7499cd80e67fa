// The Win32 window and message loop under wine (an X display is needed for top-level windows).
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <thread>

#include "loop_cases/loop_cases.h"
#include "platform/win32/win32_ui.h"

namespace corvane::platform::win32 {
namespace {

using namespace std::chrono_literals;

class Win32Ui : public ::testing::Test {
protected:
    Win32UiBackend ui;

    std::unique_ptr<Win32Window> open_window(std::string_view title = "Corvane") {
        auto made = ui.create_window(title, [] {});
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

struct Win32Loop {
    Win32UiBackend ui;
    loop_cases::Harness h{
        ui, [](Window& w) { PostMessageW(dynamic_cast<Win32Window&>(w).hwnd(), WM_CLOSE, 0, 0); }};
    loop_cases::Harness& harness() { return h; }
};

CORVANE_LOOP_CASES(Win32Loop, std::make_unique<Win32Loop>())

TEST_F(Win32Ui, CloseRequestLeavesTheWindowToItsOwner) {
    int closes = 0;
    auto made = ui.create_window("Corvane", [&] { ++closes; });
    ASSERT_TRUE(made.ok());
    HWND hwnd = dynamic_cast<Win32Window&>(*made.value()).hwnd();
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(IsWindow(hwnd));  // start-up releases it, not the close request
}

// Stands in for the modal loop Windows runs while the user drags or sizes a window: a nested message pump
// inside a window procedure, outside the backend's own loop.
constexpr UINT WM_RUN_MODAL = WM_APP + 7;
bool g_in_modal = false;
bool g_modal_done = false;
int g_wakes_in_modal = 0;
constexpr int WAKES_WANTED = 5;

// Runs until the loop has woken enough times inside it, so a busy machine only makes it last longer; the
// bound is for a loop that never wakes here.
LRESULT CALLBACK modal_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg != WM_RUN_MODAL) return DefWindowProcW(hwnd, msg, wp, lp);
    g_in_modal = true;
    for (auto end = Clock::now() + 20s; Clock::now() < end && g_wakes_in_modal < WAKES_WANTED;) {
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
    LoopDriver loop(ui);
    std::ostringstream err;
    int status = loop.run(
        [&](LoopEvent event, ControlFlow& flow) {
            if (std::holds_alternative<WakeUp>(event) && g_in_modal) ++g_wakes_in_modal;
            if (g_modal_done) return flow.exit(0);
            flow.wait_until(Clock::now() + 100ms);
        },
        err);
    DestroyWindow(modal);
    EXPECT_EQ(status, 0);
    // None at all if only the backend's own loop watched the deadline.
    EXPECT_GE(g_wakes_in_modal, WAKES_WANTED);
}

}  // namespace
}  // namespace corvane::platform::win32
