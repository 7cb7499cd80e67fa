#include "page/start_page.h"

#include <utility>

#include "base/strict_json.h"

namespace corvane {

std::string busy_call(std::string_view text) { return "window.cvBusy(" + json::string_literal(text) + ")"; }

std::string error_call(std::string_view text) { return "window.cvError(" + json::string_literal(text) + ")"; }

std::string login_call(std::string_view email) {
    return "window.cvLogin(" + json::string_literal(email) + ", '', '')";
}

std::string login_call(std::string_view email, std::string_view status, LoginStatus style) {
    const char* kind = style == LoginStatus::Refusal ? "'bad'" : "'ok'";
    return "window.cvLogin(" + json::string_literal(email) + ", " + json::string_literal(status) + ", " +
           kind + ")";
}

std::string pick_call(std::string_view note) { return "window.cvPick(" + json::string_literal(note) + ")"; }

StartPage::StartPage(platform::WebView& web_view, EndpointOpenFlag endpoint_open)
    : m_web_view(web_view), m_endpoint_open(std::move(endpoint_open)) {}

void StartPage::run(const std::string& script) {
    // Once a game-site page has started loading, whatever is shown is not our start page; a game page may
    // define the same function names and would otherwise receive the account e-mail and our texts.
    if (m_endpoint_open && !m_endpoint_open->load()) return;
    m_web_view.run_script(script);
}

}  // namespace corvane
