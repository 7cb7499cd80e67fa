#include "server/service/limits/attempt_limit.h"

#include "base/hex.h"

namespace corvane::server {
namespace {

class LocalLimit final : public AttemptLimit {
public:
    LocalLimit(int limit, std::int64_t window_ms, std::size_t max_entries)
        : m_limiter(limit, window_ms, max_entries) {}
    Result<bool, StorageError> allow(std::string_view key, std::int64_t now_ms) override {
        return m_limiter.allow(key, now_ms);
    }
    void refund(std::string_view key, std::int64_t now_ms) override { m_limiter.refund(key, now_ms); }
    std::size_t entries() override { return m_limiter.size(); }

private:
    RateLimiter m_limiter;
};

// Keys may be raw bytes (an address's packed form), which a text column does not hold: stored as hex.
class SharedLimit final : public AttemptLimit {
public:
    SharedLimit(Storage& storage, std::string name, int limit, std::int64_t window_ms)
        : m_storage(storage), m_prefix(std::move(name) + ":"), m_limit(limit), m_window_ms(window_ms) {}
    Result<bool, StorageError> allow(std::string_view key, std::int64_t now_ms) override {
        if (m_limit <= 0) return true;
        auto used = m_storage.count_attempt(m_prefix + hex_encode(key), now_ms, m_window_ms);
        if (!used) return Failure{used.error()};
        return *used <= m_limit;
    }
    void refund(std::string_view key, std::int64_t now_ms) override {
        if (m_limit > 0) (void)m_storage.refund_attempt(m_prefix + hex_encode(key), now_ms, m_window_ms);
    }

private:
    Storage& m_storage;
    std::string m_prefix;
    int m_limit;
    std::int64_t m_window_ms;
};

}  // namespace

std::unique_ptr<AttemptLimit> local_limit(int limit, std::int64_t window_ms, std::size_t max_entries) {
    return std::make_unique<LocalLimit>(limit, window_ms, max_entries);
}

std::unique_ptr<AttemptLimit> shared_limit(Storage& storage, std::string name, int limit,
                                           std::int64_t window_ms) {
    return std::make_unique<SharedLimit>(storage, std::move(name), limit, window_ms);
}

}  // namespace corvane::server
