#pragma once
// corvane-admin's commands over the service's storage, apart from argument handling and the terminal, so
// a test can run them on a storage of its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/service/api/credentials.h"
#include "server/service/storage/storage.h"

namespace corvane::admin {

struct Outcome {
    int status = 0;      // 0 done, 1 refused or failed (nothing changed), 2 bad usage
    std::string output;  // for standard output
    std::string error;   // for standard error
};

struct Context {
    server::Storage& storage;
    server::HashCost cost;
    std::int64_t now_ms = 0;
    // The new password for set-password; nullopt when none could be read.
    std::function<std::optional<std::string>()> read_password;
    std::chrono::milliseconds db_timeout{5000};
};

// words: the command and its arguments, e.g. {"account", "show", "a@example.com"}; `yes`: --yes was given.
Outcome run_command(Context& ctx, const std::vector<std::string>& words, bool yes);

// "2026-12-14T22:44:05Z"
std::string utc_time(std::int64_t ms);

}  // namespace corvane::admin
