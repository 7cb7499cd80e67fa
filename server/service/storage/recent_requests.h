#pragma once
// The requests one node answered lately, in memory, for a node whose storage no other node shares.
// Bounded: past `capacity` the oldest is forgotten first, so a flood shortens the window instead of
// growing the process.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "server/service/limits/keyed_hash.h"

namespace corvane::server {

class RecentRequests {
public:
    // About 70 bytes an entry.
    explicit RecentRequests(std::size_t capacity = 500000) : m_capacity(capacity < 1 ? 1 : capacity) {}

    // `id` is the hex text of a random key; only its first 128 bits are kept. false when `id` is
    // remembered and its time has not passed: a replay.
    bool remember(std::string_view id, std::int64_t now_ms, std::int64_t until_ms) {
        Key key = key_of(id);
        std::lock_guard lock(m_mutex);
        // Every entry lives the same length of time, so the oldest expire first: a few pops per call.
        while (!m_order.empty() && (m_order.front().until_ms <= now_ms || m_order.size() >= m_capacity)) {
            m_keys.erase(m_order.front().key);
            m_order.pop_front();
        }
        if (!m_keys.insert(key).second) return false;
        m_order.push_back({key, until_ms});
        return true;
    }
    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_keys.size();
    }

private:
    struct Key {
        std::uint64_t hi = 0, lo = 0;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            const std::uint64_t both[2] = {k.hi, k.lo};
            return keyed_hash(both, sizeof both);
        }
    };
    static Key key_of(std::string_view id) {
        Key k;
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (id.size() >= 32) {
            bool hex = true;
            for (std::size_t i = 0; i < 32 && hex; ++i) {
                int d = digit(id[i]);
                hex = d >= 0;
                (i < 16 ? k.hi : k.lo) = ((i < 16 ? k.hi : k.lo) << 4) | static_cast<std::uint64_t>(d);
            }
            if (hex) return k;
        }
        // Not a key's hex text (tests): any stable spread will do.
        k.hi = keyed_hash(id.data(), id.size());
        k.lo = id.size();
        return k;
    }
    struct Entry {
        Key key;
        std::int64_t until_ms;
    };
    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::unordered_set<Key, KeyHash> m_keys;
    std::deque<Entry> m_order;
};

}  // namespace corvane::server
