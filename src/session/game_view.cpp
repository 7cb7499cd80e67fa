// The game view: opening the chosen site, adding the tools to each finished game page, following the title.
#include <optional>
#include <string>

#include "page/game_sites.h"
#include "base/strict_json.h"
#include "session/session_controller.h"

namespace corvane {

bool SessionController::open_game(std::string_view site) {
    const GameSite* row = find_game_site(site);  // exact, case-sensitive
    if (!row || !m_tools_script) return false;
    m_web_view.navigate(row->start_url());  // a navigation that cannot start is ignored
    return true;
}

void SessionController::inject_tools() {
    if (!m_game_page_loaded || !m_game_page_loaded->take()) return;
    if (!m_tools_script) return;  // the finished load is consumed all the same
    // Two separate executions: the tools read the language global when they start.
    m_web_view.run_script("window.__cvLang=" + json::string_literal(lang_code()) + ";");
    m_web_view.run_script(*m_tools_script);
}

void SessionController::on_title_changed(std::string_view title) {
    if (m_tools_script)
        m_window.set_title(m_base_title + " \u2014 " + std::string(title));
    else
        m_window.set_title(m_base_title);
    if (title.find(ATTENTION_MARKER) != std::string_view::npos) request_attention();
}

void SessionController::request_attention() {
    if (m_window.is_active() && !m_window.is_minimised()) return;
    m_window.request_attention();
}

}  // namespace corvane
