#include "session/session_controller.h"

#include <algorithm>
#include <charconv>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "corvane/build_config.h"
#include "base/strict_json.h"

namespace corvane {

// "0.4.7" -> {0,4,7}; "" -> {0}; "1." -> {1,0}; "+2" -> {2}; "-1", "+", "x", "4294967296" -> {0}.
std::vector<std::uint32_t> parse_version(std::string_view text) {
    std::vector<std::uint32_t> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        std::uint32_t value = 0;
        bool digits_only = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits_only) {
            auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
            if (ec != std::errc() || end != part.data() + part.size()) value = 0;
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

std::string version_notice(const AppInfo& app) {
    // std::vector's ordering is the rule we want: first difference decides, a prefix is the older one.
    if (!(parse_version(build::PROGRAM_VERSION) < parse_version(app.latest))) return {};
    std::string link = app.url.empty() ? std::string() : fill_placeholders(pick_text(TEXT_UPDATE_LINK), {app.url});
    return fill_placeholders(pick_text(TEXT_UPDATE), {app.latest, link});
}

namespace {
// Walks the template rather than searching the growing result, so an argument holding "{}" stays intact.
std::string fill(std::string_view templ, std::span<const std::string_view> args) {
    std::string out;
    size_t pos = 0;
    for (std::string_view arg : args) {
        size_t at = templ.find("{}", pos);
        if (at == std::string_view::npos) break;
        out.append(templ.substr(pos, at - pos)).append(arg);
        pos = at + 2;
    }
    out.append(templ.substr(pos));
    return out;
}
}  // namespace

std::string fill_placeholders(std::string_view templ, std::initializer_list<std::string_view> args) {
    return fill(templ, std::span(args.begin(), args.size()));
}

std::string page_call(std::string_view templ, std::initializer_list<std::string_view> args) {
    std::vector<std::string> literals;
    for (std::string_view a : args) literals.push_back(json::string_literal(a));
    std::vector<std::string_view> views(literals.begin(), literals.end());
    return fill(templ, views);
}

SessionController::SessionController(SessionControllerParts parts)
    : m_web_view(parts.web_view),
      m_window(parts.window),
      m_proxy(std::move(parts.proxy)),
      m_base_title(std::move(parts.base_title)),
      m_game_page_loaded(std::move(parts.game_page_loaded)),
      m_endpoint_open(std::move(parts.endpoint_open)),
      m_current_session(std::move(parts.saved_session)),
      m_os(parts.os),
      m_service(std::move(parts.service)) {}

void SessionController::handle_event(LoopEvent event, ControlFlow& flow) {
    flow.wait_until(Clock::now() + CONTROLLER_WAKE_INTERVAL);
    inject_tools();
    if (std::holds_alternative<CloseRequested>(event)) {
        flow.exit(0);  // requests still running are abandoned; their posts will fail
        return;
    }
    auto* app = std::get_if<AppEvent>(&event);
    if (!app) return;
    std::visit(
        [this](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, PageMessage>) on_page_message(e.msg);
            else if constexpr (std::is_same_v<E, ServiceDone>) on_service_done(std::move(e));
            else on_title_changed(e.title);
        },
        *app);
}

void SessionController::start_request(RequestKind kind, std::string tag, RequestObject request) {
    ++m_requests_started;
    try {
        // The worker owns copies of everything it touches and reports only through its proxy clone.
        std::thread worker([proxy = m_proxy.clone(), service = m_service, kind, tag,
                            request = std::move(request)]() mutable {
            Outcome outcome = service(std::move(request));
            // A failed post means the loop has ended; there is nobody left to tell.
            (void)proxy.post(ServiceDone{std::move(tag), kind, std::move(outcome)});
        });
        worker.detach();
    } catch (const std::system_error&) {
        // The system refused a thread: the request ends like any failed exchange, so the page leaves its
        // busy view and a sign-out still signs out.
        (void)m_proxy.post(ServiceDone{std::move(tag), kind, UserMessage{pick_text(TEXT_NO_THREAD)}});
    }
}

void SessionController::run_page_script(const std::string& script) {
    // Once a game-site page has started loading, whatever is shown is not our start page; a game page may
    // define the same function names and would otherwise receive the account e-mail and our texts.
    if (m_endpoint_open && !m_endpoint_open->load()) return;
    m_web_view.run_script(script);
}

void SessionController::show_sign_in_refusal() {
    run_page_script(page_call("window.cvLogin({}, {}, 'bad')", {saved_email(m_os), pick_text(TEXT_SIGN_IN_FIRST)}));
}

void SessionController::on_page_message(const IpcMsg& msg) {
    if (!msg.lang.empty()) set_english(msg.lang == "en");

    const std::string& type = msg.type;
    if (type == "ready") {
        if (m_current_session) {
            run_page_script(page_call("window.cvBusy({})", {pick_text(TEXT_SIGNING_IN)}));
            start_request(RequestKind::Restore, m_current_session->email,
                          {{"a", "session"}, {"token", m_current_session->token}, {"want", "full"}});
        } else {
            run_page_script(page_call("window.cvLogin({}, '', '')", {saved_email(m_os)}));
        }
    } else if (type == "play") {
        if (!open_game(msg.site)) run_page_script(page_call("window.cvError({})", {pick_text(TEXT_SIGN_IN_FIRST)}));
    } else if (type == "login" || type == "register") {
        start_request(type == "login" ? RequestKind::SignIn : RequestKind::Register, msg.email,
                      {{"a", type}, {"email", msg.email}, {"password", msg.password}, {"want", "full"}});
    } else if (type == "recheck") {
        if (!m_current_session) return show_sign_in_refusal();
        start_request(RequestKind::Retry, m_current_session->email,
                      {{"a", "session"}, {"token", m_current_session->token}, {"want", "full"}});
    } else if (type == "logout") {
        if (!m_current_session) return show_sign_in_refusal();
        start_request(RequestKind::SignOut, m_current_session->email,
                      {{"a", "logout"}, {"token", m_current_session->token}});
    }
    // Any other type, compared case-sensitively: nothing.
}

void SessionController::end_session(const std::string& tag) {
    forget_token(m_os, tag);
    m_current_session.reset();
}

void SessionController::on_service_done(ServiceDone done) {
    if (done.kind == RequestKind::SignOut) {
        // Signs out locally whatever the service said, or whether it answered at all.
        end_session(done.account_email);
        run_page_script(page_call("window.cvLogin({}, {}, 'ok')", {done.account_email, pick_text(TEXT_SIGNED_OUT)}));
        return;
    }
    if (auto* failure = std::get_if<UserMessage>(&done.outcome)) {
        run_page_script(page_call("window.cvError({})", {failure->text}));
        return;
    }
    on_reply(done.account_email, std::get<Reply>(done.outcome));
}

void SessionController::on_reply(const std::string& tag, const Reply& reply) {
    if (reply.token) {
        Session session{tag, *reply.token};
        save_session(m_os, session);  // a failed save is ignored; the session still holds for this run
        m_current_session = std::move(session);
    }
    if (reply.ok) {
        if (!reply.script) {
            run_page_script(page_call("window.cvError({})", {pick_text(TEXT_NO_TOOLS)}));
            return;
        }
        m_tools_script = *reply.script;
        std::string note = reply.app ? version_notice(*reply.app) : std::string();
        run_page_script(page_call("window.cvPick({})", {note}));
        return;
    }
    if (reply.code == "bad_session" || reply.code == "logged_out") {
        end_session(tag);
        run_page_script(page_call("window.cvLogin({}, {}, 'bad')", {tag, reply.msg}));
        return;
    }
    run_page_script(page_call("window.cvError({})", {reply.msg}));
}

}  // namespace corvane
