#pragma once
// Which addresses the web view may load and what goes to the default browser. What a load does to the
// page's state is the web page's (web_page.h).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_queue.h"
#include "base/web_types.h"
#include "seam/os.h"

namespace corvane {

// True for "https://" + a GAME_SITES host (or a subdomain of one), with an optional port.
//   https://official.host/            -> true
//   https://www.official.host:8443/x  -> true
//   https://notofficial.host/         -> false  (no dot before the game host)
//   http://official.host/             -> false
//   https://official.host@evil.example/, https://official.host:1@evil.example/ -> false (user-info)
bool is_game_site(std::string_view url);

// The fewest milliseconds between two addresses handed to the default browser.
inline constexpr std::chrono::milliseconds BROWSER_OPEN_INTERVAL{1000};

// What reaches the default browser, as browsers rule pop-ups: only an address that the user's own input
// asked for, and, whatever the web view says about that input, at most one per BROWSER_OPEN_INTERVAL. The
// rest is dropped with a log line. A game page's scripts are third-party; without this a timer could open
// tab after tab in the user's browser, which treats each as an address the user typed.
class BrowserGate {
public:
    using OpenInBrowser = std::function<void(std::string_view url)>;
    using Now = std::function<Clock::time_point()>;
    // One line, without the address (it may carry a token).
    using Log = std::function<void(std::string_view line)>;

    explicit BrowserGate(OpenInBrowser open, Now now = &Clock::now, Log log = {});

    void open(std::string_view url, UserGesture gesture);

private:
    void drop(std::string_view why, Clock::time_point now);

    OpenInBrowser m_open;
    Now m_now;
    Log m_log;
    std::optional<Clock::time_point> m_last_open;
    std::optional<Clock::time_point> m_last_log;
    int m_dropped = 0;  // since the last log line
};

// Called on the UI thread only, like the web view's hooks that drive it.
class NavigationRules {
public:
    // Starts the default browser on a URL; its result is of no interest here.
    using OpenInBrowser = BrowserGate::OpenInBrowser;

    NavigationRules(std::string page_origin, BrowserGate browser);

    // Main-frame navigation about to start; false cancels it.
    bool allow_navigation(std::string_view url, UserGesture gesture);
    // A page asked for a new window. The caller always denies the window afterwards.
    void on_new_window(std::string_view url, UserGesture gesture);

private:
    std::string m_page_prefix;  // page origin + "/"
    BrowserGate m_browser;
};

// The OS seam's default-browser start, failures ignored.
NavigationRules::OpenInBrowser browser_opener(platform::Os& os);

}  // namespace corvane
