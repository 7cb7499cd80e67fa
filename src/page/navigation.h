#pragma once
// Which addresses the web view may load, what goes to the default browser, and what a game-site load
// does to the endpoint and the tools injection.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/event_queue.h"
#include "base/web_types.h"
#include "page/page_flags.h"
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
    // Told when a load from the start page ended before anything of it was shown (the game site could not
    // be reached, or it redirected outside): the start page is still there to say so.
    using OnStartPageLoadFailed = std::function<void()>;

    NavigationRules(std::string page_origin, BrowserGate browser, EndpointOpenFlag endpoint_open,
                    std::shared_ptr<GamePageLoaded> game_page_loaded, OnStartPageLoadFailed on_failed = {});

    // Main-frame navigation about to start; false cancels it.
    bool allow_navigation(std::string_view url, UserGesture gesture);
    // A page asked for a new window. The caller always denies the window afterwards.
    void on_new_window(std::string_view url, UserGesture gesture);
    void on_page_load(LoadEvent event, std::string_view url);
    // A main-frame load failed before anything of it was shown; true keeps the page that is shown.
    bool keep_page_after_failure(std::string_view url, UserGesture gesture);

private:
    std::string m_page_prefix;  // page origin + "/"
    BrowserGate m_browser;
    EndpointOpenFlag m_endpoint_open;
    std::shared_ptr<GamePageLoaded> m_game_page_loaded;
    OnStartPageLoadFailed m_on_failed;
    bool m_committed = true;  // whether the load in progress has shown anything yet
};

// The OS seam's default-browser start, failures ignored.
NavigationRules::OpenInBrowser browser_opener(platform::Os& os);

}  // namespace corvane
