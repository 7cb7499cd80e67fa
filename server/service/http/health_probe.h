#pragma once
// The health check's answer, kept ready for the network thread: a background thread asks the database about
// once a period, so a load balancer's check never queues behind requests (and never takes a worker) however
// busy the node is.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace corvane::server {

class HealthProbe {
public:
    // `probe` answers whether the database answers; it may block (a stalled database).
    HealthProbe(std::function<bool()> probe, std::chrono::milliseconds period);
    ~HealthProbe();
    HealthProbe(const HealthProbe&) = delete;
    HealthProbe& operator=(const HealthProbe&) = delete;

    // True while the last probe passed and is at most two periods old: a probe stuck on a stalled
    // database turns the answer within two periods as a failing one does.
    bool healthy() const;

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point probe_once();  // returns when the next one is due
    void loop();

    std::function<bool()> m_probe;
    std::chrono::milliseconds m_period;
    // Clock ticks of the last probe that passed; 0 after one that failed.
    std::atomic<Clock::rep> m_passed_at{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    Clock::time_point m_next;
    std::thread m_thread;  // last: starts once everything it reads is in place
};

}  // namespace corvane::server
