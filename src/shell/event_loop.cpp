#include "shell/event_loop.h"

namespace corvane {

bool EventQueue::post(AppEvent event) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return false;
        m_events.push_back(std::move(event));
    }
    // Woken outside the lock: a waker may take its own locks (GLib's context, the Win32 queue).
    if (m_waker) m_waker();
    return true;
}

std::optional<AppEvent> EventQueue::pop() {
    std::lock_guard lock(m_mutex);
    if (m_events.empty()) return std::nullopt;
    AppEvent e = std::move(m_events.front());
    m_events.pop_front();
    return e;
}

void EventQueue::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_events.clear();
}

bool EventQueue::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

}  // namespace corvane
