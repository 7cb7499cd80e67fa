// The one flock helper: taken at once or refused at once, waited for until released or given up.
#include "platform/linux/store/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace corvane::platform {
namespace {

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvane-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::filesystem::path m_dir;
};

TEST_F(FileLockTest, HeldLockRefusesASecondUntilReleased) {
    const auto path = m_dir / "a.lock";
    {
        std::optional<FileLock> first = FileLock::try_lock(path);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(FileLock::try_lock(path).has_value());  // another open file: refused at once
        FileLock moved = std::move(*first);
        first.reset();  // the moved-from holder releases nothing
        EXPECT_FALSE(FileLock::try_lock(path).has_value());
    }
    EXPECT_TRUE(FileLock::try_lock(path).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(FileLock::try_lock(m_dir / "no-such-folder" / "a.lock").has_value());
    EXPECT_FALSE(FileLock::wait_for(m_dir / "no-such-folder" / "a.lock", [] { return false; }).has_value());
}

TEST_F(FileLockTest, WaitingEndsWhenGivenUp) {
    const auto path = m_dir / "b.lock";
    std::optional<FileLock> held = FileLock::try_lock(path);
    ASSERT_TRUE(held.has_value());
    int asked = 0;
    EXPECT_FALSE(FileLock::wait_for(path, [&] { return ++asked == 3; }).has_value());
    EXPECT_EQ(asked, 3);
}

TEST_F(FileLockTest, WaitingGetsTheLockOnceTheHolderLetsGo) {
    const auto path = m_dir / "c.lock";
    std::optional<FileLock> held = FileLock::try_lock(path);
    ASSERT_TRUE(held.has_value());
    std::atomic<int> asked{0};
    std::optional<FileLock> got;
    std::thread waiter([&] { got = FileLock::wait_for(path, [&] { return ++asked > 100000; }); });
    // Released only once the waiter has found it held at least once.
    while (asked.load() == 0) std::this_thread::yield();
    held.reset();
    waiter.join();
    EXPECT_TRUE(got.has_value());
    EXPECT_FALSE(FileLock::try_lock(path).has_value());
}

}  // namespace
}  // namespace corvane::platform
