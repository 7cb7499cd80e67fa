#pragma once
// The flags the web view's hooks set and the controller reads, each shared by reference count.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace corvane {

// True at start; the page-load observer clears it for good when a game-site page starts loading.
using EndpointOpenFlag = std::shared_ptr<std::atomic<bool>>;
inline EndpointOpenFlag make_endpoint_open_flag() { return std::make_shared<std::atomic<bool>>(true); }

// Set with its address when a game-site page finished loading; read and cleared by the controller at
// every event.
class GamePageLoaded {
public:
    void set(std::string url) {
        std::lock_guard lock(m_mutex);
        m_url = std::move(url);
    }
    // Reads the flag and clears it in one step.
    std::optional<std::string> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_url, std::nullopt);
    }

private:
    std::mutex m_mutex;
    std::optional<std::string> m_url;
};

}  // namespace corvane
