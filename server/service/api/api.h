#pragma once
// The four actions, from the opened request text to the reply text (or an HTTP refusal).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "server/service/api/content.h"
#include "server/service/api/credentials.h"
#include "server/service/api/texts.h"
#include "server/service/limits/attempt_limit.h"
#include "server/service/limits/hash_slots.h"
#include "server/service/limits/rate_limiter.h"
#include "server/service/storage/storage.h"

namespace corvane::server {

struct ApiLimits {
    std::int64_t session_lifetime_ms = 30LL * 24 * 3600 * 1000;
    int address_attempts = 20;  // sign-ins and registrations per client address per window
    int account_failures = 10;  // wrong passwords per account per window
    // Requests of any action per client address per window, counted by this node alone: generous, as it only
    // bounds floods (each restore and sign-out writes a replay record).
    int address_requests = 600;
    std::int64_t window_ms = 60 * 1000;
    std::size_t rate_max_entries = RateLimiter::DEFAULT_MAX_ENTRIES;  // keys each of the two limits holds
    HashCost hash_cost = interactive_cost();
    int hash_slots = 0;                // password hashes at once; 0: default_hash_slots(hash_cost)
    std::int64_t hash_wait_ms = 5000;  // a request waits this long for a hash slot, then answers 503
};

// status 200 carries `reply` (compact JSON, to be sealed); any other status goes out with an empty body.
struct ApiAnswer {
    int status = 200;
    std::string reply;
    std::string action;  // for the access log: "session", "login", ... or "" when unknown
    std::string code;    // the reply's code, for the access log
};

using Clock = std::function<std::int64_t()>;  // ms since 1970-01-01 UTC

// An opened request that names one of the four actions.
struct ApiRequest {
    std::string action;
    Lang lang = DEFAULT_LANG;
    nlohmann::json body;
    std::int64_t now_ms = 0;
    // Names this very request (its envelope's ephemeral key, as hex) so a replay of it is refused; empty
    // when the request did not come in an envelope (tests).
    std::string id;
    bool rate_counted = false;  // the per-address request rate has counted it already

    // A member the action needs, as a string; nullopt when missing or of another type.
    std::optional<std::string> member(std::string_view name) const;
    // Hashes a password or writes: worth a worker thread. A restore is one indexed read.
    bool is_slow() const { return action != "session"; }
};

// nullopt when the text is not a JSON object whose "a" names "session", "login", "register" or "logout":
// such a request gets HTTP 400 and no reply.
std::optional<ApiRequest> parse_request(std::string_view text);

class Api {
public:
    Api(Storage& storage, const ContentStore& content, ApiLimits limits, Clock clock = wall_clock_ms);

    // `client` is the client address, the key of the per-address limit.
    ApiAnswer handle(std::string_view request_text, std::string_view client);
    ApiAnswer run(ApiRequest request, std::string_view client);
    // For a network thread: answers a restore only when the storage can read without waiting; nullopt
    // (nothing done, nothing remembered) otherwise, and the request goes to a worker.
    std::optional<ApiAnswer> run_if_idle(ApiRequest& request, std::string_view client);
    // The health check: whether the storage answers at all.
    bool storage_answers() { return static_cast<bool>(m_storage.ping()); }

    // How long an answered request is remembered: longer than a launcher waits for any answer, so whoever
    // holds a copy of a request cannot get a second answer to it to that launcher.
    static constexpr std::int64_t REPLAY_WINDOW_MS = 15 * 60 * 1000;

    // The hashing bound the actions share; tests hold its slots to see a request find none.
    HashSlots& hash_slots() { return m_hash_slots; }
    // Keys the rate limits hold in this process's memory, all three together.
    std::size_t rate_table_entries() {
        return m_requests.size() + m_per_address->entries() + m_per_account->entries();
    }

private:
    using Request = ApiRequest;
    std::optional<ApiAnswer> first_time(const Request& r);
    bool within_request_rate(std::string_view client, std::int64_t now_ms);
    ApiAnswer session(const Request& r);
    ApiAnswer session_answer(const Request& r, const Result<std::optional<SessionRow>, StorageError>& row);
    struct Attempt {
        std::string email;
        std::string password;
    };
    Result<Attempt, ApiAnswer> counted_attempt(const Request& r, const std::string& network);
    ApiAnswer login(const Request& r, const std::string& network);
    ApiAnswer verify_and_sign_in(const Request& r, const std::string& key, const std::string& password);
    ApiAnswer register_account(const Request& r, const std::string& network);
    ApiAnswer logout(const Request& r);
    ApiAnswer granted(const Request& r, const std::string& token, const TextPair& text);
    ApiAnswer refused(const Request& r, std::string_view code, const TextPair& text);
    ApiAnswer start_session(const Request& r, const std::string& key, const TextPair& text);

    using Steady = std::chrono::steady_clock;
    Verdict check_stored(const std::string& stored_hash, std::string_view password);
    Verdict check_decoy(std::string_view password);
    void pad_to_current_cost(Steady::time_point started, std::string_view password);
    void rehash(const std::string& key, const std::string& old_hash, std::string_view password);
    void note_hash_time(Steady::time_point started);

    Storage& m_storage;
    const ContentStore& m_content;
    ApiLimits m_limits;
    Clock m_clock;
    std::unique_ptr<AttemptLimit> m_per_address;
    std::unique_ptr<AttemptLimit> m_per_account;
    RateLimiter m_requests;  // every action, per address
    HashSlots m_hash_slots;
    // Recent duration of one hash at the current cost, in microseconds; 0 until one ran.
    std::atomic<std::int64_t> m_hash_us{0};
};

}  // namespace corvane::server
