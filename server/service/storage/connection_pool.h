#pragma once
// A bounded set of database connections shared by the request workers: each request borrows one for the
// length of one storage call, so a connection is never used by two threads at once.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "server/service/ops/metrics.h"

namespace corvane::server {

template <class Conn>
class ConnectionPool {
public:
    using Factory = std::function<std::unique_ptr<Conn>()>;
    using Clock = std::chrono::steady_clock;
    // wait bounds a borrow while every connection is out; after a failed connect, borrows that would
    // dial again fail at once for `retry_after`, so an unreachable database costs one dial, not one per
    // request.
    ConnectionPool(Factory make, int max_size, Clock::duration wait = std::chrono::seconds(5),
                   Clock::duration retry_after = std::chrono::seconds(1))
        : m_make(std::move(make)),
          m_max(max_size < 1 ? 1 : max_size),
          m_wait(wait),
          m_retry_after(retry_after) {}

    class Lease {
    public:
        Lease(ConnectionPool* pool, std::unique_ptr<Conn> conn, bool busy = false)
            : m_pool(pool), m_conn(std::move(conn)), m_busy(busy) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (m_conn) m_pool->give_back(std::move(m_conn));
        }
        explicit operator bool() const { return m_conn != nullptr; }
        // Empty because every connection stayed out for the whole wait (not because dialing failed).
        bool busy() const { return m_busy; }
        Conn& operator*() { return *m_conn; }
        Conn* operator->() { return m_conn.get(); }
        // A broken connection is dropped instead of going back, so the next borrower opens a new one.
        // `with_idle`: the server itself went away, which broke the idle connections too; dropping them
        // now spares one failed request (or health check) per idle connection after it comes back.
        void discard(bool with_idle = false) {
            m_conn.reset();
            m_pool->forget_one();
            if (with_idle) m_pool->drop_idle();
        }

    private:
        ConnectionPool* m_pool;
        std::unique_ptr<Conn> m_conn;
        bool m_busy = false;
    };

    // An empty lease when no connection came free within the wait or a new one cannot be opened.
    Lease borrow() {
        std::unique_lock lock(m_mutex);
        if (m_idle.empty() && m_open >= m_max) metrics().pool_wait();
        if (!m_cv.wait_for(lock, m_wait, [&] { return !m_idle.empty() || m_open < m_max; }))
            return Lease(this, nullptr, true);
        return take(lock);
    }

    // Never waits (network threads): an empty lease unless a connection is idle right now.
    Lease try_borrow() {
        std::unique_lock lock(m_mutex);
        if (m_idle.empty()) return Lease(this, nullptr, true);
        return take(lock);
    }

private:
    Lease take(std::unique_lock<std::mutex>& lock) {
        if (!m_idle.empty()) {
            auto conn = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(this, std::move(conn));
        }
        if (Clock::now() < m_retry_at) return Lease(this, nullptr);
        ++m_open;
        lock.unlock();
        auto conn = m_make();
        if (!conn) {
            {
                std::lock_guard relock(m_mutex);
                m_retry_at = Clock::now() + m_retry_after;
            }
            forget_one();
        }
        return Lease(this, std::move(conn));
    }
    void give_back(std::unique_ptr<Conn> conn) {
        {
            std::lock_guard lock(m_mutex);
            m_idle.push_back(std::move(conn));
        }
        m_cv.notify_one();
    }
    void drop_idle() {
        std::vector<std::unique_ptr<Conn>> dropped;
        {
            std::lock_guard lock(m_mutex);
            dropped.swap(m_idle);
            m_open -= static_cast<int>(dropped.size());
        }
        m_cv.notify_all();
    }
    void forget_one() {
        {
            std::lock_guard lock(m_mutex);
            --m_open;
        }
        m_cv.notify_one();
    }

    Factory m_make;
    int m_max;
    Clock::duration m_wait;
    Clock::duration m_retry_after;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::unique_ptr<Conn>> m_idle;
    int m_open = 0;
    Clock::time_point m_retry_at{};
};

}  // namespace corvane::server
