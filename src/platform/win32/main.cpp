// The Windows entry point. There is no WebView2 binding yet (it needs the WebView2 SDK), so the web view
// cannot be created and start-up always ends on its missing-runtime path: the message, then the download
// page in the default browser, then exit status 0. It exists to drive that path in the tests.
#include <iostream>

#include "platform/win32/win32_os.h"
#include "platform/win32/win32_ui.h"
#include "shell/startup.h"

namespace {

// Never reached while create_web_view always fails. Once a binding exists, the session controller
// factory (with a Windows service client) goes here.
corvane::LoopHandler no_session_side(corvane::LauncherContext&) {
    return [](corvane::LoopEvent event, corvane::ControlFlow& flow) {
        if (std::holds_alternative<corvane::CloseRequested>(event))
            flow.exit(0);
        else
            flow.wait_until(corvane::Clock::now() + std::chrono::milliseconds(250));
    };
}

}  // namespace

int main() {
    corvane::platform::win32::declare_dpi_awareness();
    corvane::platform::win32::Win32Os os;
    corvane::platform::win32::Win32UiBackend ui;
    return corvane::run_launcher(os, ui, no_session_side, std::cerr);
}
