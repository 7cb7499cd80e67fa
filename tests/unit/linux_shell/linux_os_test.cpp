// LinuxOs against the real kernel: the Os table and what only flock and POSIX modes show.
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

#include "os_cases/os_cases.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace corvane::platform;
using TempDir = corvane::testing_support::TempFolder;

namespace {

// Whether some other open file description holds the lock (flock locks conflict across descriptions).
bool locked_elsewhere(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return busy;
}

}  // namespace

struct LinuxOsCase {
    TempDir dir;
    LinuxOs os;
    corvane::os_cases::Harness h{os, dir.path()};
    corvane::os_cases::Harness& harness() { return h; }
};

CORVANE_OS_CASES(LinuxOsCases, std::make_unique<LinuxOsCase>())

// flock locks conflict across open file descriptions, so another process sees the slot taken.
TEST(LinuxOsLock, HeldAgainstEveryOtherOpenFile) {
    TempDir dir;
    LinuxOs os;
    fs::path lock_path = dir.path() / "instance-1.lock";
    auto first = os.lock_file(lock_path);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(locked_elsewhere(lock_path));
    first.reset();
    EXPECT_FALSE(locked_elsewhere(lock_path));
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

TEST(LinuxOsFiles, AReplacedFileIsNotOthers) {
    TempDir dir;
    LinuxOs os;
    fs::path file = dir.path() / "session.json";
    ASSERT_TRUE(os.replace_file(file, "first"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_all, fs::perms::none);
}
