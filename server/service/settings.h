#pragma once
// The service's settings: a file of "name = value" lines, overridden by "--name=value" on the command line.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "server/service/api.h"
#include "server/service/content.h"
#include "server/service/http_server.h"

namespace corvane::server {

struct Settings {
    std::vector<std::string> args;  // as given to load_settings, so a reload reads the same sources
    std::string config_file;        // "" when none was named
    std::string listen_address = "127.0.0.1";
    unsigned short listen_port = 8443;
    std::string tls_certificate;  // both TLS files set: HTTPS; neither: plain HTTP, loopback only
    std::string tls_private_key;
    std::string agreement_key_file;
    std::string signing_key_file;
    std::string database = "sqlite:corvane-service.db";
    int db_connections = 8;
    std::chrono::milliseconds db_timeout{5000};  // each wait on the database
    std::string script_file;
    std::string app_latest;  // "" sends no version block
    std::string app_min;
    std::string app_url;
    ApiLimits limits;
    int io_threads = 0;  // 0: one per core
    int workers = 0;     // 0: two per core
    bool trust_forwarded_for = false;
    std::string access_log = "-";
    AccessLogFormat access_log_format = AccessLogFormat::Text;
    std::string node_name;  // "" : the host name
    // Plain-HTTP listener for GET /metrics; "" (no address) keeps it off.
    std::string metrics_address;
    unsigned short metrics_port = 0;
    int max_connections = 512;  // lowered at start when the descriptor limit is smaller
    int max_connections_per_address = 32;
    int header_timeout_seconds = 5;
    int request_deadline_seconds = 15;
    int max_queued_requests = 256;
    int stop_grace_seconds = 30;
};

// Every name the file and the command line know, with its meaning (for --help and the README).
const std::vector<std::pair<std::string, std::string>>& setting_names();

// Reads --config FILE (or --config=FILE) and the file, then applies the other --name=value arguments.
Result<Settings, std::string> load_settings(const std::vector<std::string>& args);

// Parses "name = value" lines ('#' starts a comment line) into a map; the error names the line.
Result<std::map<std::string, std::string>, std::string> parse_settings_text(const std::string& text);

// Applies one setting; the error says what is wrong with the value.
Result<Unit, std::string> apply_setting(Settings& s, const std::string& name, const std::string& value);

// Checks what only makes sense together (TLS pair, plain HTTP only on loopback, the key files set).
Result<Unit, std::string> validate(const Settings& s);

// The tools script and the version block the settings name.
Result<Content, std::string> load_content(const Settings& s);

ServerOptions server_options(const Settings& s);

}  // namespace corvane::server
