#include "session/game_view.h"

#include <utility>

#include "base/lang.h"
#include "base/strict_json.h"
#include "page/game_sites.h"
#include "page/navigation.h"

namespace corvane {

GameView::GameView(platform::WebView& web_view, platform::Window& window, std::string base_title,
                   std::shared_ptr<GamePageLoaded> game_page_loaded)
    : m_web_view(web_view),
      m_window(window),
      m_base_title(std::move(base_title)),
      m_game_page_loaded(std::move(game_page_loaded)) {}

bool GameView::open_game(std::string_view site) {
    const GameSite* row = find_game_site(site);  // exact, case-sensitive
    if (!row || !m_tools_script) return false;
    m_web_view.navigate(row->start_url());  // a navigation that cannot start is ignored
    return true;
}

void GameView::inject_tools() {
    if (!m_game_page_loaded) return;
    std::optional<std::string> finished = m_game_page_loaded->take();
    if (!finished || !m_tools_script) return;  // the finished load is consumed all the same
    // Only into the page that finished: one that replaced itself meanwhile (with a blob: or data: page, say)
    // is not the game's.
    if (m_web_view.current_url() != *finished || !is_game_site(*finished)) return;
    // Two separate executions: the tools read the language global when they start.
    m_web_view.run_script("window.__cvLang=" + json::string_literal(lang_code()) + ";");
    m_web_view.run_script(*m_tools_script);
}

void GameView::on_title_changed(std::string_view title) {
    if (m_tools_script)
        m_window.set_title(m_base_title + " \u2014 " + std::string(title));
    else
        m_window.set_title(m_base_title);
    if (title.find(ATTENTION_MARKER) != std::string_view::npos) request_attention();
}

void GameView::request_attention() {
    // The backend flashes whenever asked; only the user being elsewhere is worth a flash.
    if (m_window.is_active() && !m_window.is_minimised()) return;
    m_window.request_attention();
}

}  // namespace corvane
