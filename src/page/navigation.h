#pragma once
// Which addresses the web view may load, what goes to the default browser, and what a game-site load
// does to the endpoint and the tools injection.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/web_types.h"
#include "page/page_flags.h"
#include "platform/os.h"

namespace corvane {

// True for "https://" + a GAME_SITES host (or a subdomain of one), with an optional port.
//   https://official.host/            -> true
//   https://www.official.host:8443/x  -> true
//   https://notofficial.host/         -> false  (no dot before the game host)
//   http://official.host/             -> false
//   https://official.host@evil.example/, https://official.host:1@evil.example/ -> false (user-info)
bool is_game_site(std::string_view url);

// Called on the UI thread only, like the web view's hooks that drive it.
class NavigationRules {
public:
    // Starts the default browser on a URL; its result is of no interest here.
    using OpenInBrowser = std::function<void(std::string_view url)>;
    // Told when a load from the start page ended before anything of it was shown (the game site could not
    // be reached, or it redirected outside): the start page is still there to say so.
    using OnStartPageLoadFailed = std::function<void()>;

    NavigationRules(std::string page_origin, OpenInBrowser open_in_browser, EndpointOpenFlag endpoint_open,
                    std::shared_ptr<GamePageLoaded> game_page_loaded, OnStartPageLoadFailed on_failed = {});

    // Main-frame navigation about to start; false cancels it.
    bool allow_navigation(std::string_view url, UserGesture gesture) const;
    // A page asked for a new window. The caller always denies the window afterwards.
    void on_new_window(std::string_view url, UserGesture gesture) const;
    void on_page_load(LoadEvent event, std::string_view url);
    // A main-frame load failed before anything of it was shown; true keeps the page that is shown.
    bool keep_page_after_failure(std::string_view url, UserGesture gesture) const;

private:
    std::string m_page_prefix;  // page origin + "/"
    OpenInBrowser m_open_in_browser;
    EndpointOpenFlag m_endpoint_open;
    std::shared_ptr<GamePageLoaded> m_game_page_loaded;
    OnStartPageLoadFailed m_on_failed;
    bool m_committed = true;  // whether the load in progress has shown anything yet
};

// The OS seam's default-browser start, failures ignored.
NavigationRules::OpenInBrowser browser_opener(platform::Os& os);

}  // namespace corvane
