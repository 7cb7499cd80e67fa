#pragma once
// The flags the web view's hooks set and the controller reads, each shared by reference count.
#include <atomic>
#include <memory>
#include <mutex>

namespace corvane {

// True at start; the page-load observer clears it for good when a game-site page starts loading.
using EndpointOpenFlag = std::shared_ptr<std::atomic<bool>>;
inline EndpointOpenFlag make_endpoint_open_flag() { return std::make_shared<std::atomic<bool>>(true); }

// Set when a game-site page finished loading; read and cleared by the controller at every event.
class GamePageLoaded {
public:
    void set() { std::lock_guard lock(m_mutex); m_value = true; }
    // Reads the flag and clears it in one step.
    bool take() { std::lock_guard lock(m_mutex); bool v = m_value; m_value = false; return v; }

private:
    std::mutex m_mutex;
    bool m_value = false;
};

}  // namespace corvane
