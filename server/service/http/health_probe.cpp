#include "server/service/http/health_probe.h"

namespace corvane::server {

// The first probe runs before the server answers anything, so a check right after start gets a real answer.
HealthProbe::HealthProbe(std::function<bool()> probe, std::chrono::milliseconds period)
    : m_probe(std::move(probe)), m_period(period), m_next(probe_once()), m_thread([this] { loop(); }) {}

HealthProbe::~HealthProbe() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

bool HealthProbe::healthy() const {
    auto passed = m_passed_at.load(std::memory_order_acquire);
    if (passed == 0) return false;
    return Clock::now() - Clock::time_point(Clock::duration(passed)) < 2 * m_period;
}

HealthProbe::Clock::time_point HealthProbe::probe_once() {
    auto started = Clock::now();
    bool up = m_probe();
    // Stamped with the time the probe started: a slow answer is an old one.
    m_passed_at.store(up ? started.time_since_epoch().count() : 0, std::memory_order_release);
    // A failing database is asked four times as often, so a node sees it back (a restart, a standby
    // promoted) within a fraction of the period; the pool still bounds how often that dials.
    return started + (up ? m_period : m_period / 4);
}

void HealthProbe::loop() {
    std::unique_lock lock(m_mutex);
    while (!m_wake.wait_until(lock, m_next, [this] { return m_stop; })) {
        lock.unlock();
        m_next = probe_once();
        lock.lock();
    }
}

}  // namespace corvane::server
