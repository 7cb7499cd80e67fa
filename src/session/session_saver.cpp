#include "session/session_saver.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace corvane {

SessionSaver::SessionSaver(platform::Os& os, EventLoopProxy proxy) : m_os(os), m_proxy(std::move(proxy)) {}

void SessionSaver::write_if_newest(platform::Os& os, Written& written, std::uint64_t sequence,
                                   const std::optional<std::string>& text) {
    // No text: protection failed and the save is abandoned, leaving the file as the saves before it made it.
    if (!text) return;
    std::lock_guard lock(written.mutex);
    if (sequence < written.sequence) return;  // a later save or sign-out is on disk already
    written.sequence = sequence;
    write_session_file(os, *text);  // a failed write is ignored; the session holds in memory all the same
}

void SessionSaver::save(const Session& session) {
    const std::uint64_t sequence = ++m_next_sequence;
    ++m_running;
    try {
        // The worker owns copies of what it needs and reports only through its proxy clone. The Os lives for
        // the whole process, like the detached worker at most does.
        std::thread worker([&os = m_os, written = m_written, proxy = m_proxy.clone(), session, sequence] {
            write_if_newest(os, *written, sequence, session_file_for(os, session));
            (void)proxy.post(SessionSaved{sequence});  // a closed loop has nobody left to tell
        });
        worker.detach();
    } catch (const std::system_error&) {
        // The system refused a thread: saved here, late rather than never.
        write_if_newest(m_os, *m_written, sequence, session_file_for(m_os, session));
        (void)m_proxy.post(SessionSaved{sequence});
    }
}

void SessionSaver::forget_token(std::string_view email) {
    write_if_newest(m_os, *m_written, ++m_next_sequence,
                    session_file_for(m_os, Session{std::string(email), {}}));
}

void SessionSaver::on_saved(std::uint64_t) {
    if (m_running > 0) --m_running;
}

}  // namespace corvane
