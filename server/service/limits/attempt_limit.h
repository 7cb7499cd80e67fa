#pragma once
// One rate limit as the actions use it: counted in this process's memory (one node), or in the database
// that every node shares, so N nodes do not give a client N times the attempts.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/service/limits/rate_limiter.h"
#include "server/service/storage/storage.h"

namespace corvane::server {

class AttemptLimit {
public:
    virtual ~AttemptLimit() = default;
    // Counts one attempt; false once the window's attempts exceed the limit. An error means the attempt
    // could not be counted, and then it must not go ahead either.
    virtual Result<bool, StorageError> allow(std::string_view key, std::int64_t now_ms) = 0;
    // Gives back an attempt counted by allow (one the service could not serve, or a right password);
    // best effort.
    virtual void refund(std::string_view key, std::int64_t now_ms) = 0;
    // Keys held in this process's memory (none for a shared limit), for the metrics.
    virtual std::size_t entries() { return 0; }
};

// limit 0 turns a limit off.
std::unique_ptr<AttemptLimit> local_limit(int limit, std::int64_t window_ms, std::size_t max_entries);
// `name` keeps the limits apart in the one table ("address", "account").
std::unique_ptr<AttemptLimit> shared_limit(Storage& storage, std::string name, int limit,
                                           std::int64_t window_ms);

}  // namespace corvane::server
