#pragma once
// A bounded set of database connections shared by the request workers: each request borrows one for the
// length of one storage call, so a connection is never used by two threads at once.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace corvane::server {

template <class Conn>
class ConnectionPool {
public:
    using Factory = std::function<std::unique_ptr<Conn>()>;
    ConnectionPool(Factory make, int max_size)
        : m_make(std::move(make)), m_max(max_size < 1 ? 1 : max_size) {}

    class Lease {
    public:
        Lease(ConnectionPool* pool, std::unique_ptr<Conn> conn) : m_pool(pool), m_conn(std::move(conn)) {}
        Lease(Lease&&) = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (m_conn) m_pool->give_back(std::move(m_conn));
        }
        explicit operator bool() const { return m_conn != nullptr; }
        Conn& operator*() { return *m_conn; }
        Conn* operator->() { return m_conn.get(); }
        // A broken connection is dropped instead of going back, so the next borrower opens a new one.
        void discard() {
            m_conn.reset();
            m_pool->forget_one();
        }

    private:
        ConnectionPool* m_pool;
        std::unique_ptr<Conn> m_conn;
    };

    // Waits while every connection is out; an empty lease when a new connection cannot be opened.
    Lease borrow() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return !m_idle.empty() || m_open < m_max; });
        if (!m_idle.empty()) {
            auto conn = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(this, std::move(conn));
        }
        ++m_open;
        lock.unlock();
        auto conn = m_make();
        if (!conn) forget_one();
        return Lease(this, std::move(conn));
    }

private:
    void give_back(std::unique_ptr<Conn> conn) {
        {
            std::lock_guard lock(m_mutex);
            m_idle.push_back(std::move(conn));
        }
        m_cv.notify_one();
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
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::unique_ptr<Conn>> m_idle;
    int m_open = 0;
};

}  // namespace corvane::server
