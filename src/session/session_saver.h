#pragma once
// Saving the session without the UI thread waiting: protecting a token may wait seconds for the keyring
// (the first time, or while it is being unlocked). Each save protects on a worker of its own and posts
// SessionSaved when done. Writes only ever move forward: one never lands after a later one, whichever
// worker finishes first. Forgetting the token needs no keyring and is written at once, on the caller's
// thread, so a sign-out leaves no token on disk even when the window closes right after it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "seam/os.h"
#include "session/app_event.h"
#include "session/session_store.h"

namespace corvane {

class SessionSaver {
public:
    SessionSaver(platform::Os& os, EventLoopProxy proxy);

    // On the UI thread, like everything here.
    void save(const Session& session);
    void forget_token(std::string_view email);
    // The loop's SessionSaved for a save started here.
    void on_saved(std::uint64_t sequence);
    // Whether a save started here has not reported yet.
    bool saving() const { return m_running > 0; }

private:
    // Shared with the workers: the highest sequence whose content is on disk. Held only around the write
    // itself, never while the keyring is asked.
    struct Written {
        std::mutex mutex;
        std::uint64_t sequence = 0;
    };
    static void write_if_newest(platform::Os& os, Written& written, std::uint64_t sequence,
                                const std::optional<std::string>& text);

    platform::Os& m_os;
    EventLoopProxy m_proxy;
    std::shared_ptr<Written> m_written = std::make_shared<Written>();
    std::uint64_t m_next_sequence = 0;
    int m_running = 0;
};

}  // namespace corvane
