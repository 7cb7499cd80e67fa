// Keeps wine's desktop process alive for a whole test run. Without it, every test that opens a window
// starts that process anew, and ctest waits for it to exit because it inherits the test's output pipe.
#include <windows.h>

int main() {
    // A hidden top-level window attaches this process to the default desktop.
    CreateWindowExW(0, L"STATIC", L"desktop keeper", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr,
                    GetModuleHandleW(nullptr), nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}
