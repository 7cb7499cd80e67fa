#include "server/service/rate_limiter.h"

namespace corvane::server {

namespace {
// Above this many keys, stale windows are swept before a new one is added, so a flood of addresses
// cannot grow the table without bound.
constexpr std::size_t PRUNE_ABOVE = 100000;
}  // namespace

RateLimiter::Window& RateLimiter::window_of(std::string_view key, std::int64_t now_ms) {
    auto it = m_windows.find(std::string(key));
    if (it == m_windows.end()) {
        if (m_windows.size() >= PRUNE_ABOVE) prune(now_ms);
        it = m_windows.emplace(std::string(key), Window{now_ms, 0}).first;
    }
    if (now_ms - it->second.start_ms >= m_window_ms || now_ms < it->second.start_ms)
        it->second = Window{now_ms, 0};
    return it->second;
}

void RateLimiter::prune(std::int64_t now_ms) {
    std::erase_if(m_windows, [&](const auto& kv) { return now_ms - kv.second.start_ms >= m_window_ms; });
}

bool RateLimiter::allow(std::string_view key, std::int64_t now_ms) {
    if (m_limit <= 0) return true;
    std::lock_guard lock(m_mutex);
    auto& w = window_of(key, now_ms);
    if (w.used >= m_limit) return false;
    ++w.used;
    return true;
}

bool RateLimiter::exhausted(std::string_view key, std::int64_t now_ms) {
    if (m_limit <= 0) return false;
    std::lock_guard lock(m_mutex);
    return window_of(key, now_ms).used >= m_limit;
}

void RateLimiter::count(std::string_view key, std::int64_t now_ms) {
    if (m_limit <= 0) return;
    std::lock_guard lock(m_mutex);
    ++window_of(key, now_ms).used;
}

}  // namespace corvane::server
