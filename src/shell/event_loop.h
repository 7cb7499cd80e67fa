#pragma once
// The UI thread's event queue and the proxy every other thread posts through. The queue is portable;
// each backend (GLib, Win32, the fake loop of the tests) supplies only the wake-up.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "shell/app_event.h"

namespace corvane {

using Clock = std::chrono::steady_clock;

// What the controller leaves the loop with after each event.
struct ControlFlow {
    enum class Kind { WaitUntil, Exit };
    Kind kind = Kind::WaitUntil;
    Clock::time_point deadline{};
    int exit_status = 0;

    void wait_until(Clock::time_point when) { kind = Kind::WaitUntil; deadline = when; }
    void exit(int status) { kind = Kind::Exit; exit_status = status; }
    bool exiting() const { return kind == Kind::Exit; }
};

// Everything the loop hands to the controller: window events, its own wake-ups, and AppEvents.
struct CloseRequested {};
struct WakeUp {};
using LoopEvent = std::variant<CloseRequested, WakeUp, AppEvent>;

// Thread-safe FIFO of AppEvents. Closing it makes every later post fail.
class EventQueue {
public:
    using Waker = std::function<void()>;
    explicit EventQueue(Waker waker) : m_waker(std::move(waker)) {}

    // Appends and wakes the loop; never waits for the event to be handled. False once closed.
    bool post(AppEvent event);
    std::optional<AppEvent> pop();
    void close();
    bool closed() const;

private:
    mutable std::mutex m_mutex;
    std::deque<AppEvent> m_events;
    bool m_closed = false;
    Waker m_waker;
};

// A cloneable handle for posting from any thread. Posters ignore a failed post (the loop has ended).
class EventLoopProxy {
public:
    explicit EventLoopProxy(std::shared_ptr<EventQueue> queue) : m_queue(std::move(queue)) {}
    bool post(AppEvent event) const { return m_queue->post(std::move(event)); }
    EventLoopProxy clone() const { return *this; }

private:
    std::shared_ptr<EventQueue> m_queue;
};

}  // namespace corvane
