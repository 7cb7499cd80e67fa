#pragma once
// The one flock(2) of the Linux backend: instance slots (LinuxOs::lock_file) and the keyring's key creation.
#include <filesystem>
#include <functional>
#include <optional>

namespace corvane::platform {

// An exclusive lock on a file, held until the object goes. The file is opened write-only, created (mode
// 0644) when missing, never truncated, and closed on exec: a browser started from here would otherwise
// inherit the lock and hold it after we exit.
class FileLock {
public:
    // Fails at once when another open file holds the lock; nullopt also when the file cannot be opened.
    static std::optional<FileLock> try_lock(const std::filesystem::path& path);
    // Tries again every 10 ms until the lock is had; nullopt when the file cannot be opened, the lock
    // fails for another reason than being held, or `give_up` says so.
    static std::optional<FileLock> wait_for(const std::filesystem::path& path,
                                            const std::function<bool()>& give_up);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace corvane::platform
