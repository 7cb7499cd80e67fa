#include "session/game_view.h"

#include <utility>

#include "base/lang.h"
#include "base/strict_json.h"
#include "page/game_sites.h"

namespace corvane {

GameView::GameView(WebPage& page, platform::Window& window, std::string base_title)
    : m_page(page), m_window(window), m_base_title(std::move(base_title)) {}

bool GameView::open_game(std::string_view site) {
    const GameSite* row = find_game_site(site);  // exact, case-sensitive
    if (!row || !m_tools_script) return false;
    m_page.open(row->start_url());
    return true;
}

void GameView::inject_tools() {
    // A finished load is consumed whether or not there are tools to run.
    if (!m_page.take_finished_game_page() || !m_tools_script) return;
    // Two separate executions: the tools read the language global when they start.
    m_page.run_script("window.__cvLang=" + json::string_literal(lang_code()) + ";");
    m_page.run_script(*m_tools_script);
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
