#pragma once
// The launcher's calls into the start page (assets/login.html): one script text per page function, each
// text argument written as a JSON string literal. The page escapes every text before showing it.
//   busy_call("Signing in…")                   -> window.cvBusy("Signing in…")
//   error_call("No connection.")              -> window.cvError("No connection.")
//   login_call("a@b.c")                       -> window.cvLogin("a@b.c", '', '')
//   login_call("a@b.c", "x", Refusal)         -> window.cvLogin("a@b.c", "x", 'bad')
//   login_call("a@b.c", "x", Notice)          -> window.cvLogin("a@b.c", "x", 'ok')
//   pick_call("")                             -> window.cvPick("")
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

// How the sign-in view styles its status line.
enum class LoginStatus { Refusal, Notice };

std::string busy_call(std::string_view text);
std::string error_call(std::string_view text);
// The sign-in view with the e-mail field filled and no status line.
std::string login_call(std::string_view email);
std::string login_call(std::string_view email, std::string_view status, LoginStatus style);
// The server choice with a note line; the empty text shows none.
std::string pick_call(std::string_view note);

// The session's typed view of the start page: one call per page function. The web page runs the calls,
// and only while the start page can still be the one shown (web_page.h).
class StartPage {
public:
    using RunScript = std::function<void(const std::string& script)>;
    explicit StartPage(RunScript run) : m_run(std::move(run)) {}

    void show_busy(std::string_view text) { run(busy_call(text)); }
    void show_error(std::string_view text) { run(error_call(text)); }
    void show_login(std::string_view email) { run(login_call(email)); }
    void show_login(std::string_view email, std::string_view status, LoginStatus style) {
        run(login_call(email, status, style));
    }
    void show_pick(std::string_view note) { run(pick_call(note)); }

private:
    void run(const std::string& script) { m_run(script); }

    RunScript m_run;
};

}  // namespace corvane
