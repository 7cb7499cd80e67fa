#pragma once
// Counts attempts per key (a client address, an account) in fixed windows.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::server {

class RateLimiter {
public:
    // limit 0 turns the limiter off.
    RateLimiter(int limit, std::int64_t window_ms) : m_limit(limit), m_window_ms(window_ms) {}

    // Counts one attempt; false once more than `limit` attempts fell into the current window.
    bool allow(std::string_view key, std::int64_t now_ms);
    // Whether the key has used up its window, without counting anything.
    bool exhausted(std::string_view key, std::int64_t now_ms);
    // Counts one attempt without judging it (a failed password).
    void count(std::string_view key, std::int64_t now_ms);

private:
    struct Window {
        std::int64_t start_ms = 0;
        int used = 0;
    };
    Window& window_of(std::string_view key, std::int64_t now_ms);
    void prune(std::int64_t now_ms);

    int m_limit;
    std::int64_t m_window_ms;
    std::mutex m_mutex;
    std::unordered_map<std::string, Window> m_windows;
};

}  // namespace corvane::server
