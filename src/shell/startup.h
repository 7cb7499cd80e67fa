#pragma once
// The launcher's start-up order, from the first line to the event loop, over the OS and UI seams.
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "page/web_page.h"
#include "seam/backend.h"
#include "seam/os.h"
#include "session/app_event.h"

namespace corvane {

// What start-up hands to the session side once the window and the web view exist.
struct LauncherContext {
    platform::Os& os;
    platform::Window& window;
    WebPage& page;  // what the web view shows, its hooks already in place
    EventLoopProxy proxy;
    std::string base_title;
};

// Loads the saved session and creates the controller; returns the loop's handler.
using ControllerFactory = std::function<LoopHandler(LauncherContext&)>;

inline constexpr int EXIT_NO_WINDOW = 101;
inline constexpr std::string_view START_URL = "corvane://localhost/login.html";

// Runs the launcher; returns the process's exit status: the loop's status after the window was closed,
// 0 after the web-view failure message, 101 when no window can be made. `err` takes the lines an
// operator may need (no window, a failed handler).
int run_launcher(platform::Os& os, platform::UiBackend& ui, const ControllerFactory& make_controller,
                 std::ostream& err);

}  // namespace corvane
