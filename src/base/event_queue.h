#pragma once
// The loop's clock, what a handler leaves the loop with, and the thread-safe queue every other thread posts
// into. Generic over the event type; the launcher's events are defined where they are handled.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace corvane {

using Clock = std::chrono::steady_clock;

// What the handler leaves the loop with after each event.
struct ControlFlow {
    enum class Kind { WaitUntil, Exit };
    Kind kind = Kind::WaitUntil;
    // No wake-up is due until a handler asks for one; a deadline is spent when its wake-up is handed over.
    Clock::time_point deadline = Clock::time_point::max();
    int exit_status = 0;

    void wait_until(Clock::time_point when) {
        kind = Kind::WaitUntil;
        deadline = when;
    }
    void exit(int status) {
        kind = Kind::Exit;
        exit_status = status;
    }
    bool exiting() const { return kind == Kind::Exit; }
};

// Thread-safe FIFO. Closing it makes every later post fail.
template <class Event>
class EventQueue {
public:
    using Waker = std::function<void()>;
    explicit EventQueue(Waker waker) : m_waker(std::move(waker)) {}

    // Appends and wakes the loop; never waits for the event to be handled. False once closed.
    bool post(Event event) {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) return false;
            m_events.push_back(std::move(event));
        }
        // Woken outside the lock: a waker may take its own locks (GLib's context, the Win32 queue).
        if (m_waker) m_waker();
        return true;
    }

    std::optional<Event> pop() {
        std::lock_guard lock(m_mutex);
        if (m_events.empty()) return std::nullopt;
        Event e = std::move(m_events.front());
        m_events.pop_front();
        return e;
    }

    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_events.clear();
    }

    bool closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<Event> m_events;
    bool m_closed = false;
    Waker m_waker;
};

}  // namespace corvane
