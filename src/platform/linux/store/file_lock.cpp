/*
 * Takes exclusive flock locks that last as long as the descriptor a FileLock owns. Both ways in
 * wrap the descriptor before trying the lock, so a failed return closes it through the destructor.
 * Closing is also the only release; the file stays on disk.
 */
#include "platform/linux/store/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvane::platform {

namespace {
int open_lock_file(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
}
}  // namespace

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
    const int fd = open_lock_file(path);
    if (fd < 0) return std::nullopt;
    FileLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    return lock;
}

std::optional<FileLock> FileLock::wait_for(const std::filesystem::path& path,
                                           const std::function<bool()>& give_up) {
    const int fd = open_lock_file(path);
    if (fd < 0) return std::nullopt;
    FileLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return std::nullopt;
        // Asked only after a failed try, so a free lock is taken even when giving up is already
        // due.
        if (give_up()) return std::nullopt;
        ::usleep(10 * 1000);
    }
    return lock;
}

// The source is left at -1, so its destructor cannot close the descriptor and drop the moved lock.
FileLock::FileLock(FileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace corvane::platform
