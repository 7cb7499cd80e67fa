/*
 * Answers the launcher's four actions: session, login, register and logout. handle parses the
 * text, then run stamps the time, turns away replays and dispatches to the action's method.
 * Outcomes the launcher should explain to the user go out as status 200 with a JSON body holding
 * "ok", a code and a message; malformed requests, replays, limits and storage failures are bare
 * HTTP statuses with an empty body. run_if_idle is a shortcut for session requests, and its
 * nullopt means the request still has to go through run.
 */
#include "server/service/api.h"

#include <chrono>

#include "base/strict_json.h"

namespace corvane::server {

// A member that json::get_string does not report as Ok gives nullopt, so callers treat absent and
// unusable values alike.
std::optional<std::string> ApiRequest::member(std::string_view name) const {
    std::string out;
    if (json::get_string(body, name, out) != json::Field::Ok) return std::nullopt;
    return out;
}

std::optional<ApiRequest> parse_request(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    ApiRequest r;
    r.body = std::move(*parsed);
    if (json::get_string(r.body, "a", r.action) != json::Field::Ok) return std::nullopt;
    // Unknown actions stop here, before the clock, the storage or a limit is touched.
    if (r.action != "session" && r.action != "login" && r.action != "register" && r.action != "logout")
        return std::nullopt;
    std::string lang;
    // The language is optional: without a usable "lang" the request keeps its default and is not
    // refused.
    if (json::get_string(r.body, "lang", lang) == json::Field::Ok) r.lang = lang_of(lang);
    return r;
}

namespace {
ApiAnswer http_error(int status, std::string action = "", std::string code = "") {
    return ApiAnswer{status, "", std::move(action), std::move(code)};
}
// The storage is unreachable or failing: the launcher shows "Server error (503)" and the user retries.
constexpr int UNAVAILABLE = 503;
}  // namespace

Api::Api(Storage& storage, const ContentStore& content, ApiLimits limits, Clock clock)
    : m_storage(storage),
      m_content(content),
      m_limits(limits),
      m_clock(std::move(clock)),
      m_per_address(limits.address_attempts, limits.window_ms),
      m_per_account(limits.account_failures, limits.window_ms) {}

ApiAnswer Api::handle(std::string_view request_text, std::string_view client) {
    auto request = parse_request(request_text);
    if (!request) return http_error(400);
    return run(std::move(*request), client);
}

// nullopt when the request is new; otherwise the answer to give instead of running it.
std::optional<ApiAnswer> Api::first_time(const Request& r) {
    // parse_request sets no id, so a request without one skips the replay check. Otherwise the id
    // is remembered until now plus REPLAY_WINDOW_MS, and a storage failure stops the request,
    // since it could not be told from a replay.
    if (r.id.empty()) return std::nullopt;
    auto fresh = m_storage.remember_request(r.id, r.now_ms, r.now_ms + REPLAY_WINDOW_MS);
    if (!fresh) return http_error(UNAVAILABLE, r.action);
    if (!*fresh) return http_error(400, r.action, "replayed");
    return std::nullopt;
}

ApiAnswer Api::run(ApiRequest r, std::string_view client) {
    // The clock is read once, so the limits, the session's expiry and the reply's "ts" all use the
    // same instant.
    r.now_ms = m_clock();
    if (auto stop = first_time(r)) return *stop;
    if (r.action == "session") return session(r);
    if (r.action == "login") return login(r, client);
    if (r.action == "register") return register_account(r, client);
    if (r.action == "logout") return logout(r);
    return http_error(400);  // parse_request lets no other action through
}

ApiAnswer Api::refused(const Request& r, std::string_view code, const TextPair& text) {
    nlohmann::json reply = {{"ok", false}, {"code", code}, {"msg", text.pick(r.lang)}, {"ts", r.now_ms}};
    return ApiAnswer{200, json::write_compact(reply), r.action, std::string(code)};
}

// A granted reply always carries the token and the script; "app" only when a version is announced, and
// then with all three members as strings.
ApiAnswer Api::granted(const Request& r, const std::string& token, const TextPair& text) {
    // Fetched once, so the script and the version data in one reply come from the same content.
    auto content = m_content.get();
    nlohmann::json reply = {{"ok", true},     {"code", "ok"},   {"msg", text.pick(r.lang)},
                            {"ts", r.now_ms}, {"token", token}, {"script", content->script}};
    if (content->app)
        reply["app"] = {
            {"latest", content->app->latest}, {"min", content->app->min}, {"url", content->app->url}};
    return ApiAnswer{200, json::write_compact(reply), r.action, "ok"};
}

// Needs the storage only if it can answer at once; other actions return nullopt untouched.
std::optional<ApiAnswer> Api::run_if_idle(ApiRequest& r) {
    if (r.action != "session") return std::nullopt;
    auto token = r.member("token");
    r.now_ms = m_clock();
    if (!token) {
        if (auto stop = first_time(r)) return *stop;
        return refused(r, "bad_request", texts::BAD_REQUEST);
    }
    auto row = m_storage.find_session_if_idle(token_hash(*token));
    // Nothing has been remembered yet at this point. Were first_time called before the lookup, the
    // later run of this same request would find its id known and answer "replayed".
    if (!row) return std::nullopt;
    if (auto stop = first_time(r)) return *stop;
    return session_answer(r, *row);
}

ApiAnswer Api::session(const Request& r) {
    auto token = r.member("token");
    if (!token) return refused(r, "bad_request", texts::BAD_REQUEST);
    return session_answer(r, m_storage.find_session(token_hash(*token)));
}

// The outer result tells whether the storage answered, the inner optional whether the session
// exists. Callers have already checked that the token member is present, which the dereference at
// the end relies on.
ApiAnswer Api::session_answer(const Request& r, const Result<std::optional<SessionRow>, StorageError>& row) {
    auto token = r.member("token");
    if (!row) return http_error(UNAVAILABLE, r.action);
    if (!*row) return refused(r, "bad_session", texts::BAD_SESSION);
    // Tested before the expiry, so a session both ended and expired reports "logged_out".
    if ((*row)->ended_ms) return refused(r, "logged_out", texts::LOGGED_OUT);
    // The expiry instant itself is already too late: with expires_ms 5000, a request at 4999 is
    // granted and one at 5000 is refused.
    if ((*row)->expires_ms <= r.now_ms) return refused(r, "bad_session", texts::BAD_SESSION);
    return granted(r, *token, texts::SIGNED_IN);
}

ApiAnswer Api::start_session(const Request& r, const std::string& key, const TextPair& text) {
    std::string token = new_token();
    // The storage receives only the token's hash; the token itself leaves in the reply alone.
    // Later lookups therefore hash what the client sends.
    auto stored =
        m_storage.create_session(token_hash(token), key, r.now_ms, r.now_ms + m_limits.session_lifetime_ms);
    if (!stored) return http_error(UNAVAILABLE, r.action);
    return granted(r, token, text);
}

ApiAnswer Api::login(const Request& r, std::string_view client) {
    auto email = r.member("email");
    auto password = r.member("password");
    if (!email || !password) return refused(r, "bad_request", texts::BAD_REQUEST);
    // Comes after the member check, so a request lacking either member does not reach the address
    // limiter.
    if (!m_per_address.allow(client, r.now_ms)) return http_error(429, r.action);
    // No account can hold such an address (registration refuses it), and PostgreSQL text cannot hold a NUL.
    if (email->size() > 254 || email->find('\0') != std::string::npos)
        return refused(r, "bad_credentials", texts::BAD_CREDENTIALS);
    std::string key = email_key(*email);
    // This limit concerns failures only: the key is counted further down when the password is
    // wrong, and a correct sign-in adds nothing.
    if (m_per_account.exhausted(key, r.now_ms)) return http_error(429, r.action);

    auto account = m_storage.find_account(key);
    if (!account) return http_error(UNAVAILABLE, r.action);
    bool right = false;
    if (*account) {
        right = verify_password((*account)->password_hash, *password);
    } else {
        // An unknown address still costs a computation at the configured hash cost, so a quick
        // answer does not give away that no account exists. right stays false, and the reply
        // matches that for a wrong password.
        burn_verification(*password, m_limits.hash_cost);
    }
    if (!right) {
        m_per_account.count(key, r.now_ms);
        return refused(r, "bad_credentials", texts::BAD_CREDENTIALS);
    }
    return start_session(r, key, texts::SIGNED_IN);
}

ApiAnswer Api::register_account(const Request& r, std::string_view client) {
    auto email = r.member("email");
    auto password = r.member("password");
    if (!email || !password) return refused(r, "bad_request", texts::BAD_REQUEST);
    if (!m_per_address.allow(client, r.now_ms)) return http_error(429, r.action);
    // Both checks run before the storage lookup and the hashing, so unacceptable input costs
    // neither.
    if (!email_acceptable(*email)) return refused(r, "bad_email", texts::BAD_EMAIL);
    if (!password_acceptable(*password)) return refused(r, "weak_password", texts::WEAK_PASSWORD);

    std::string key = email_key(*email);
    // Checked first so an existing address costs no hashing; the unique key still decides a race.
    auto existing = m_storage.find_account(key);
    if (!existing) return http_error(UNAVAILABLE, r.action);
    if (*existing) return refused(r, "email_taken", texts::EMAIL_TAKEN);

    auto hash = hash_password(*password, m_limits.hash_cost);
    if (!hash) return http_error(UNAVAILABLE, r.action);
    auto created = m_storage.create_account(key, *email, *hash, r.now_ms);
    if (!created) return http_error(UNAVAILABLE, r.action);
    // Another registration can take the address between the lookup and this insert; the loser gets
    // the same answer as if the lookup had found it.
    if (*created == Created::EmailTaken) return refused(r, "email_taken", texts::EMAIL_TAKEN);
    // A new account is signed in at once, so the reply carries a token just as a login does.
    return start_session(r, key, texts::ACCOUNT_CREATED);
}

ApiAnswer Api::logout(const Request& r) {
    auto token = r.member("token");
    if (!token) return refused(r, "bad_request", texts::BAD_REQUEST);
    auto hash = token_hash(*token);
    // Looked up first so that an unknown token gets "bad_session". Expiry and an earlier logout
    // are not tested here, so such a session goes on to end_session too.
    auto row = m_storage.find_session(hash);
    if (!row) return http_error(UNAVAILABLE, r.action);
    if (!*row) return refused(r, "bad_session", texts::BAD_SESSION);
    if (!m_storage.end_session(hash, r.now_ms)) return http_error(UNAVAILABLE, r.action);
    // Built by hand because granted would add a token and the script, which a logout does not
    // return.
    nlohmann::json reply = {
        {"ok", true}, {"code", "ok"}, {"msg", texts::SIGNED_OUT.pick(r.lang)}, {"ts", r.now_ms}};
    return ApiAnswer{200, json::write_compact(reply), r.action, "ok"};
}

}  // namespace corvane::server
