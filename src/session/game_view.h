#pragma once
// The game view: opens the chosen game site, adds the tools to each finished game page, and lets the game
// page reach the user through its title.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "page/web_page.h"
#include "seam/ui.h"

namespace corvane {

// U+2605 BLACK STAR: a page title carrying it asks for the user's attention.
inline constexpr std::string_view ATTENTION_MARKER = "\u2605";

class GameView {
public:
    // The page says which game page finished loading and opens the game site once it may.
    GameView(WebPage& page, platform::Window& window, std::string base_title);

    // The tools script of the latest delivery. Holding one lets the game open and the page title show.
    void hold_tools(std::string script) { m_tools_script = std::move(script); }

    // Navigates to the start URL of the GAME_SITES row whose host is exactly `site`; false, doing nothing,
    // when there is no such row or no tools are held.
    bool open_game(std::string_view site);
    // After a finished game-page load, while that page is still shown: the language global, then the tools,
    // as two separate scripts.
    void inject_tools();
    // "Corvane — title" once tools were delivered, else the base title; the marker asks for attention.
    void on_title_changed(std::string_view title);

private:
    void request_attention();

    WebPage& m_page;
    platform::Window& m_window;
    std::string m_base_title;
    std::optional<std::string> m_tools_script;
};

}  // namespace corvane
