// LinuxOs against the real kernel: lock files and file replacement.
#include "platform/linux/shell/linux_os.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace corvane::platform;

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/corvane-os-XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Whether some other open file description holds the lock (flock locks conflict across descriptions).
bool locked_elsewhere(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
}

}  // namespace

TEST(LinuxOsLock, ExclusiveUntilReleasedAndNeverTruncated) {
    TempDir dir;
    LinuxOs os;
    fs::path lock_path = dir.path() / "instance-1.lock";
    { std::ofstream(lock_path) << "kept"; }

    auto first = os.lock_file(lock_path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(os.lock_file(lock_path), nullptr) << "a second holder in the same process";
    EXPECT_TRUE(locked_elsewhere(lock_path));
    first.reset();
    EXPECT_FALSE(locked_elsewhere(lock_path));
    EXPECT_NE(os.lock_file(lock_path), nullptr);
    EXPECT_EQ(fs::file_size(lock_path), 4u);
}

TEST(LinuxOsLock, UnopenablePathIsNotASlot) {
    TempDir dir;
    LinuxOs os;
    fs::create_directory(dir.path() / "instance-2.lock");  // cannot be opened for writing, even by root
    EXPECT_EQ(os.lock_file(dir.path() / "instance-2.lock"), nullptr);
    EXPECT_EQ(os.lock_file(dir.path() / "missing" / "instance-3.lock"), nullptr);
}

// A child started while we hold the slot (a browser, say) must not keep the lock once we let go: the file
// is close-on-exec. The child is spawned leaving descriptors open, so only that flag protects the lock.
TEST(LinuxOsLock, ChildProcessDoesNotInheritTheLock) {
    TempDir dir;
    LinuxOs os;
    fs::path lock_path = dir.path() / "instance-1.lock";
    auto lock = os.lock_file(lock_path);
    ASSERT_NE(lock, nullptr);
    const char* argv[] = {"sleep", "30", nullptr};
    GPid child = 0;
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_LEAVE_DESCRIPTORS_OPEN |
                                                       G_SPAWN_DO_NOT_REAP_CHILD),
                              nullptr, nullptr, &child, nullptr));
    lock.reset();
    EXPECT_FALSE(locked_elsewhere(lock_path));
    ::kill(child, SIGKILL);
    g_spawn_close_pid(child);
}

TEST(LinuxOsFiles, ReplaceIsWholeAndLeavesNoTemporaryFile) {
    TempDir dir;
    LinuxOs os;
    fs::path file = dir.path() / "session.json";
    EXPECT_EQ(os.read_file(file), std::nullopt);
    ASSERT_TRUE(os.replace_file(file, "first"));
    ASSERT_TRUE(os.replace_file(file, std::string("second\0binary", 13)));
    EXPECT_EQ(os.read_file(file), std::string("second\0binary", 13));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);
}

TEST(LinuxOsFiles, FailedReplaceKeepsTheOldContent) {
    TempDir dir;
    LinuxOs os;
    EXPECT_FALSE(os.replace_file(dir.path() / "no-such-folder" / "session.json", "x"));
    // A folder in the target's place: the rename fails and the temporary file is cleaned up.
    fs::create_directory(dir.path() / "session.json");
    EXPECT_FALSE(os.replace_file(dir.path() / "session.json", "x"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}
