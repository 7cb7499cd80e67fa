/*
 * Turns a settings file and command-line arguments into a Settings, and a Settings into what the
 * server and the content store need. load_settings starts from the defaults, applies the file,
 * then the arguments, each value passing through apply_setting, which checks its form and range.
 * Rules that span several settings are left to validate, which load_settings does not call; a
 * caller runs it before using the result. load_content and server_options then derive the
 * delivered content and the server's options. Errors travel as text, and each layer puts its own
 * context in front: the file's name or the argument's.
 */
#include "server/service/settings.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvane::server {

// Only describes the settings: apply_setting decides by its own chain of names, and the defaults
// come from the initializers in Settings. A new or changed setting therefore has to be kept in
// step in all three. The list is built on the first call and lives until the program ends, so the
// reference stays good.
const std::vector<std::pair<std::string, std::string>>& setting_names() {
    static const std::vector<std::pair<std::string, std::string>> names = {
        {"listen", "address:port to listen on ([v6]:port for IPv6); default 127.0.0.1:8443"},
        {"tls_certificate", "PEM certificate chain; with tls_private_key the service speaks HTTPS itself"},
        {"tls_private_key", "PEM private key of the certificate (owner-only file)"},
        {"agreement_key_file", "X25519 secret from corvane-keygen (owner-only file)"},
        {"signing_key_file", "Ed25519 seed from corvane-keygen (owner-only file)"},
        {"database", "sqlite:<file> or postgresql://user@host/db; default sqlite:corvane-service.db"},
        {"db_connections", "database connections kept open; default 8"},
        {"db_timeout_seconds",
         "longest wait on the database (a free connection, dialing, a lock, a statement); default 5"},
        {"script_file", "the tools script delivered at every sign-in (re-read on SIGHUP)"},
        {"app_latest", "newest launcher version, e.g. 0.4.8; empty sends no version block (SIGHUP)"},
        {"app_min", "oldest supported launcher version, sent as given (SIGHUP)"},
        {"app_url", "where users get the new version (SIGHUP)"},
        {"session_lifetime_hours", "how long a session token is good for; default 720 (30 days)"},
        {"rate_window_seconds", "length of the rate-limit window; default 60"},
        {"rate_address_attempts",
         "sign-ins and registrations per client address per window; 0 = no limit; default 20"},
        {"rate_account_failures", "wrong passwords per account per window; 0 = no limit; default 10"},
        {"rate_address_requests",
         "requests of any action per client address per window and node; 0 = no limit; default 600"},
        {"rate_max_entries",
         "clients (and accounts) each limit keeps track of; past it the oldest go; default 200000"},
        {"password_hash", "Argon2id cost: interactive (default), moderate or sensitive"},
        {"max_concurrent_hashes",
         "password hashes at once; 0 = one per core, as far as half the memory holds (default)"},
        {"io_threads", "network threads; 0 = one per core"},
        {"workers", "request workers (hashing, database); 0 = two per core"},
        {"trust_forwarded_for",
         "yes: take the client address from X-Forwarded-For when the peer is loopback"},
        {"access_log", "file for the access log, - for standard output, empty for none; reopened on SIGHUP"},
        {"access_log_format", "text (default) or json: one JSON object a line"},
        {"node_name", "this node's name in JSON access-log lines; default the host name"},
        {"metrics_listen",
         "address:port of a plain-HTTP listener for GET /metrics (Prometheus); empty (default) = off"},
        {"max_connections", "open connections at once; default 512 (fewer if the descriptor limit is low)"},
        {"max_connections_per_address",
         "open connections at once from one client address (IPv6: one /64); 0 = no limit; default 32"},
        {"header_timeout_seconds",
         "from connecting to a request's headers, TLS handshake included; default 5"},
        {"request_deadline_seconds",
         "from connecting to the answer; a request still waiting for a worker then gets 503; default 15"},
        {"max_queued_requests", "requests waiting for a worker; one more gets 503 at once; default 256"},
        {"stop_grace_seconds", "how long SIGTERM waits for exchanges in flight before exiting; default 30"},
    };
    return names;
}

// Knows nothing of which names exist; an unknown one is refused later by apply_setting. The map
// hands the settings on sorted by name, not in file order, so no setting may depend on another
// having been applied before it.
Result<std::map<std::string, std::string>, std::string> parse_settings_text(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // Carriage returns count as blanks, so files with Windows line ends parse the same. A string
    // of blanks only gives "", and the npos test keeps substr from being called with a bad start.
    auto trim = [](std::string s) {
        auto b = s.find_first_not_of(" \t\r");
        auto e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the line in an editor.
        ++number;
        std::string t = trim(line);
        // A # starts a comment only as the first character after blanks. In "workers = 4 # few"
        // the value is "4 # few", which the number check then refuses.
        if (t.empty() || t[0] == '#') continue;
        auto eq = t.find('=');
        if (eq == std::string::npos)
            return Failure{"line " + std::to_string(number) + ": expected name = value"};
        std::string name = trim(t.substr(0, eq));
        // A name set twice is an error, so that neither line silently wins. On the command line a
        // repeated name is allowed and the last one counts.
        if (out.count(name)) return Failure{"line " + std::to_string(number) + ": " + name + " is set twice"};
        out[name] = trim(t.substr(eq + 1));
    }
    return out;
}

namespace {

// The whole text must be one decimal number. from_chars skips no blanks and takes no plus sign; ""
// and overflow set ec, and "5s" stops before the end. All of these get the same message as a
// number outside lo to hi, both of which are allowed values.
Result<long long, std::string> number(const std::string& name, const std::string& value, long long lo,
                                      long long hi) {
    long long n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size() || n < lo || n > hi)
        return Failure{name + " must be a whole number from " + std::to_string(lo) + " to " +
                       std::to_string(hi)};
    return n;
}

// Writes address and port_out only after both halves have passed, so a failure leaves the old pair
// whole. The host must be a literal IP address; names are not looked up.
Result<Unit, std::string> address_value(const std::string& name, const std::string& value,
                                        std::string& address, unsigned short& port_out) {
    std::string host, port;
    if (!value.empty() && value[0] == '[') {
        // For "[::1]:8443" the "]:" is at 4, so the host is the 3 characters from 1, "::1", and
        // the port starts at 6.
        auto close = value.find("]:");
        if (close == std::string::npos) return Failure{name + " must be address:port or [v6]:port"};
        host = value.substr(1, close - 1);
        port = value.substr(close + 2);
    } else {
        auto colon = value.rfind(':');
        if (colon == std::string::npos) return Failure{name + " must be address:port or [v6]:port"};
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (ec) return Failure{name + " address " + host + " is not an IP address"};
    // Port 0 is accepted; in a bind it asks the system for a free port, which Service::port then
    // lets a caller find out. The name passed on makes the error read "listen port must be ...".
    auto p = number(name + " port", port, 0, 65535);
    if (!p) return Failure{p.error()};
    address = host;
    port_out = static_cast<unsigned short>(*p);
    return Unit{};
}

Result<Unit, std::string> listen_value(Settings& s, const std::string& value) {
    return address_value("listen", value, s.listen_address, s.listen_port);
}

}  // namespace

// Changes the one setting named, or nothing when it fails. Text values are stored as given, empty
// ones included; whether a required one is missing is for validate to say. Calling it again for
// the same name replaces the earlier value, which is how arguments override the file.
Result<Unit, std::string> apply_setting(Settings& s, const std::string& name, const std::string& value) {
    // The cast to int loses nothing as long as hi fits an int; the largest bound used below is
    // 100000000. The target is written only after the check.
    auto set_int = [&](int& target, long long lo, long long hi) -> Result<Unit, std::string> {
        auto n = number(name, value, lo, hi);
        if (!n) return Failure{n.error()};
        target = static_cast<int>(*n);
        return Unit{};
    };
    if (name == "listen") return listen_value(s, value);
    // The comma operator does the assignment first and then yields the Unit that stands for
    // success.
    if (name == "tls_certificate") return s.tls_certificate = value, Unit{};
    if (name == "tls_private_key") return s.tls_private_key = value, Unit{};
    if (name == "agreement_key_file") return s.agreement_key_file = value, Unit{};
    if (name == "signing_key_file") return s.signing_key_file = value, Unit{};
    if (name == "database") return s.database = value, Unit{};
    if (name == "db_connections") return set_int(s.db_connections, 1, 1000);
    if (name == "db_timeout_seconds") {
        auto n = number(name, value, 1, 300);
        if (!n) return Failure{n.error()};
        // Given in seconds, kept in milliseconds; the chrono types convert, so 5 becomes 5000.
        s.db_timeout = std::chrono::seconds(*n);
        return Unit{};
    }
    if (name == "script_file") return s.script_file = value, Unit{};
    if (name == "app_latest") return s.app_latest = value, Unit{};
    if (name == "app_min") return s.app_min = value, Unit{};
    if (name == "app_url") return s.app_url = value, Unit{};
    if (name == "session_lifetime_hours") {
        // The upper bound is ten years in hours, 87600.
        auto n = number(name, value, 1, 24LL * 3650);
        if (!n) return Failure{n.error()};
        // The product needs 64 bits: the default 720 hours is 2592000000 ms, already more than a
        // 32-bit int holds. n is a long long, so the multiplication is done in that width.
        s.limits.session_lifetime_ms = *n * 3600 * 1000;
        return Unit{};
    }
    if (name == "rate_window_seconds") {
        auto n = number(name, value, 1, 86400);
        if (!n) return Failure{n.error()};
        s.limits.window_ms = *n * 1000;
        return Unit{};
    }
    if (name == "rate_address_attempts") return set_int(s.limits.address_attempts, 0, 1000000);
    if (name == "rate_account_failures") return set_int(s.limits.account_failures, 0, 1000000);
    if (name == "rate_address_requests") return set_int(s.limits.address_requests, 0, 100000000);
    // Not done by set_int because the target is a size_t; the lower bound of 1000 rules out a
    // negative number before the cast.
    if (name == "rate_max_entries") {
        auto n = number(name, value, 1000, 100000000);
        if (!n) return Failure{n.error()};
        s.limits.rate_max_entries = static_cast<std::size_t>(*n);
        return Unit{};
    }
    if (name == "max_concurrent_hashes") return set_int(s.limits.hash_slots, 0, 1024);
    if (name == "password_hash") {
        if (value == "interactive")
            s.limits.hash_cost = interactive_cost();
        else if (value == "moderate")
            s.limits.hash_cost = moderate_cost();
        else if (value == "sensitive")
            s.limits.hash_cost = sensitive_cost();
        else
            return Failure{"password_hash must be interactive, moderate or sensitive"};
        return Unit{};
    }
    // 0 is stored as it is here and below for workers; server_options turns it into a count from
    // the number of cores.
    if (name == "io_threads") return set_int(s.io_threads, 0, 256);
    if (name == "workers") return set_int(s.workers, 0, 1024);
    if (name == "trust_forwarded_for") {
        // Compared exactly, so "Yes" is refused and not taken for no.
        if (value == "yes" || value == "true" || value == "on")
            s.trust_forwarded_for = true;
        else if (value == "no" || value == "false" || value == "off")
            s.trust_forwarded_for = false;
        else
            return Failure{"trust_forwarded_for must be yes or no"};
        return Unit{};
    }
    if (name == "access_log") return s.access_log = value, Unit{};
    if (name == "access_log_format") {
        if (value == "text")
            s.access_log_format = AccessLogFormat::Text;
        else if (value == "json")
            s.access_log_format = AccessLogFormat::Json;
        else
            return Failure{"access_log_format must be text or json"};
        return Unit{};
    }
    if (name == "node_name") return s.node_name = value, Unit{};
    if (name == "metrics_listen") {
        // An empty value clears the address and the port together, so "--metrics-listen=" on the
        // command line switches off a listener that the file switched on.
        if (value.empty()) return s.metrics_address.clear(), s.metrics_port = 0, Unit{};
        return address_value("metrics_listen", value, s.metrics_address, s.metrics_port);
    }
    // At least 1, unlike the limit per address in the next line, where 0 means no limit.
    if (name == "max_connections") return set_int(s.max_connections, 1, 1000000);
    if (name == "max_connections_per_address") return set_int(s.max_connections_per_address, 0, 1000000);
    if (name == "header_timeout_seconds") return set_int(s.header_timeout_seconds, 1, 300);
    if (name == "request_deadline_seconds") return set_int(s.request_deadline_seconds, 1, 3600);
    if (name == "max_queued_requests") return set_int(s.max_queued_requests, 1, 1000000);
    if (name == "stop_grace_seconds") return set_int(s.stop_grace_seconds, 1, 3600);
    // Unknown names are errors, so a misspelled setting stops the load and does not leave a
    // default in force unnoticed.
    return Failure{"unknown setting " + name};
}

namespace {
// Binary mode keeps the bytes as they are, line ends included. An empty file is not an error and
// gives "".
Result<std::string, std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failure{path + ": cannot be read"};
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return Failure{path + ": read error"};
    return buffer.str();
}
}  // namespace

// Arguments are gathered first and applied last, because --config may stand after them and the
// file must not overwrite them. Nothing is applied to a Settings the caller already has: an error
// returns only its text.
Result<Settings, std::string> load_settings(const std::vector<std::string>& args) {
    Settings s;
    s.args = args;
    std::vector<std::pair<std::string, std::string>> overrides;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as the path, whatever it looks like. As the last argument it has
        // none, falls through, and is refused below for having no =.
        if (a == "--config" && i + 1 < args.size()) {
            s.config_file = args[++i];
            continue;
        }
        if (a.rfind("--", 0) != 0)
            return Failure{"unexpected argument " + a + " (settings are --name=value)"};
        auto eq = a.find('=');
        if (eq == std::string::npos) return Failure{"argument " + a + " needs a value: --name=value"};
        std::string name = a.substr(2, eq - 2);
        // Only the name is changed: "--node-name=eu-1" sets node_name to "eu-1".
        std::replace(name.begin(), name.end(), '-', '_');
        if (name == "config")
            s.config_file = a.substr(eq + 1);
        else
            overrides.emplace_back(name, a.substr(eq + 1));
    }
    if (!s.config_file.empty()) {
        auto text = read_file(s.config_file);
        if (!text) return Failure{text.error()};
        auto parsed = parse_settings_text(*text);
        if (!parsed) return Failure{s.config_file + ": " + parsed.error()};
        for (auto& [name, value] : *parsed) {
            auto applied = apply_setting(s, name, value);
            if (!applied) return Failure{s.config_file + ": " + applied.error()};
        }
    }
    // In the order given, so of "--workers=4 --workers=8" the 8 stays.
    for (auto& [name, value] : overrides) {
        auto applied = apply_setting(s, name, value);
        if (!applied) return Failure{"--" + name + ": " + applied.error()};
    }
    return s;
}

// Needs no file access and stops at the first problem. Service::create calls it before it loads
// anything.
Result<Unit, std::string> validate(const Settings& s) {
    // True when exactly one of the two is set. After this test an empty certificate means an empty
    // key too, so the code below and server_options look at the certificate alone.
    if (s.tls_certificate.empty() != s.tls_private_key.empty())
        return Failure{
            "tls_certificate and tls_private_key go together: set both for HTTPS, neither for plain HTTP"};
    if (s.tls_certificate.empty()) {
        boost::system::error_code ec;
        auto address = boost::asio::ip::make_address(s.listen_address, ec);
        // Without TLS the envelope still protects the content, but the launcher only speaks HTTPS: plain
        // HTTP is for a TLS-terminating proxy on the same machine.
        if (ec || !address.is_loopback())
            return Failure{
                "plain HTTP listens on loopback only (for a TLS-terminating proxy); set tls_certificate "
                "and tls_private_key to listen on " +
                s.listen_address};
    }
    if (s.agreement_key_file.empty() || s.signing_key_file.empty())
        return Failure{
            "agreement_key_file and signing_key_file are required (make them with corvane-keygen)"};
    if (s.script_file.empty())
        return Failure{"script_file is required: the tools script every sign-in delivers"};
    return Unit{};
}

// Used at start and again on each reload, so both build the content by the same rules. The script
// is read anew on every call.
Result<Content, std::string> load_content(const Settings& s) {
    auto script = read_file(s.script_file);
    if (!script) return Failure{script.error()};
    Content c;
    c.script = std::move(*script);
    // app_latest alone decides whether there is a version block; without it app_min and app_url
    // have no effect.
    if (!s.app_latest.empty()) c.app = VersionBlock{s.app_latest, s.app_min, s.app_url};
    return c;
}

// Expects settings that validate has accepted. The result is not final: Service::create adds the
// note callback and may lower max_connections to fit the descriptor limit.
ServerOptions server_options(const Settings& s) {
    ServerOptions o;
    o.address = s.listen_address;
    o.port = s.listen_port;
    if (!s.tls_certificate.empty()) o.tls = TlsFiles{s.tls_certificate, s.tls_private_key};
    // hardware_concurrency may return 0 when the count is unknown; 1 then keeps both thread counts
    // above zero. With 4 cores and both settings at 0 there are 4 network threads and 8 workers.
    int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    o.io_threads = s.io_threads > 0 ? s.io_threads : cores;
    o.workers = s.workers > 0 ? s.workers : 2 * cores;
    o.trust_forwarded_for = s.trust_forwarded_for;
    o.max_connections = s.max_connections;
    o.max_connections_per_address = s.max_connections_per_address;
    o.header_timeout = std::chrono::seconds(s.header_timeout_seconds);
    o.request_deadline = std::chrono::seconds(s.request_deadline_seconds);
    o.max_queued_requests = s.max_queued_requests;
    o.stop_grace = std::chrono::seconds(s.stop_grace_seconds);
    return o;
}

}  // namespace corvane::server
