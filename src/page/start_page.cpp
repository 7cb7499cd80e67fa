#include "page/start_page.h"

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

}  // namespace corvane
