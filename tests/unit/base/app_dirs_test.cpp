/*
 * Checks where per-user data folders are placed and how running copies share them, against a fake
 * OS rooted in a fresh temporary folder. Each test builds its own FakeOs, asks app_data_dir for a
 * product folder and, for the slot tests, passes that folder to acquire_instance_slot. A slot
 * stays taken for as long as its InstanceSlot object holds the lock file, so the lifetime of each
 * returned object decides which number comes next.
 */
#include "shell/app_dirs.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "base/lang.h"
#include "platform/fake/fake_platform.h"
#include "support/temp_folder.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

class AppDirs : public ::testing::Test {
protected:
    testing_support::TempFolder m_folder;
    // Must stay below m_folder: members initialise in declaration order, and this reference binds
    // to the path stored inside it.
    const fs::path& m_dir = m_folder.path();
};

TEST_F(AppDirs, KnownFolderPlusProductFolderIsCreated) {
    platform::FakeOs os(m_dir);
    fs::path local = app_data_dir(os, platform::Root::Local);
    EXPECT_EQ(local, m_dir / "local" / "Corvane");
    EXPECT_TRUE(fs::is_directory(local));
    EXPECT_EQ(app_data_dir(os, platform::Root::Roaming), m_dir / "roaming" / "Corvane");
}

#ifndef _WIN32
// The folders hold the session and the web view's cookies: private to the user under a permissive umask,
// and one that exists already readable by others is tightened. (Windows keeps a user's profile folders
// private by their inherited access lists.)
TEST_F(AppDirs, ProductAndProfileFoldersArePrivateToTheUser) {
    platform::FakeOs os(m_dir);
    // The mask is process-wide, so it is put back before the expectations run. Under 022 a plain
    // mkdir with mode 0777 gives 0755, so a 0700 result cannot come from the mask.
    const mode_t old_mask = ::umask(022);
    fs::create_directories(m_dir / "roaming" / "Corvane");
    fs::permissions(m_dir / "roaming" / "Corvane", fs::perms(0755));
    const fs::path local = app_data_dir(os, platform::Root::Local);
    const fs::path roaming = app_data_dir(os, platform::Root::Roaming);
    InstanceSlot slot = acquire_instance_slot(os, local);
    make_private_folder(slot.webview_dir);
    ::umask(old_mask);
    for (const fs::path& dir : {local, roaming, slot.webview_dir})
        EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
}
#endif

TEST_F(AppDirs, UnresolvedKnownFolderFallsBackToTheTemporaryFolder) {
    platform::FakeOs os(m_dir);
    os.known_folders_fail = true;
    EXPECT_EQ(app_data_dir(os, platform::Root::Roaming), m_dir / "tmp" / "Corvane");
}

TEST_F(AppDirs, SlotsAreTakenLowestFirstAndFreedSlotsAreReused) {
    platform::FakeOs os(m_dir);
    fs::path root = app_data_dir(os, platform::Root::Local);
    InstanceSlot first = acquire_instance_slot(os, root);
    InstanceSlot second = acquire_instance_slot(os, root);
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(first.webview_dir, root / "WebView");
    EXPECT_EQ(second.number, 2u);
    EXPECT_EQ(second.webview_dir, root / "WebView-2");
    first.lock_file.reset();  // the first copy ends
    // Slot 2 is still held here, so 1 is the lowest free number.
    EXPECT_EQ(acquire_instance_slot(os, root).number, 1u);
}

TEST_F(AppDirs, UnopenableSlotIsSkippedAndAllTakenFallsBackToSlotOneUnlocked) {
    platform::FakeOs os(m_dir);
    fs::path root = app_data_dir(os, platform::Root::Local);
    os.unopenable.insert(root / "instance-1.lock");
    // The returned slot is a temporary that dies with this statement, which frees number 2 again
    // for the loop below.
    EXPECT_EQ(acquire_instance_slot(os, root).number, 2u);

    std::vector<InstanceSlot> held;
    // Fifteen slots starting at 2 end at 16, the highest number; keeping them in the vector keeps
    // their locks held.
    for (int i = 0; i < 15; ++i) held.push_back(acquire_instance_slot(os, root));
    EXPECT_EQ(held.back().number, 16u);
    InstanceSlot fallback = acquire_instance_slot(os, root);
    EXPECT_EQ(fallback.number, 1u);
    // A null lock file is how a caller can tell this slot 1 from one it really owns.
    EXPECT_EQ(fallback.lock_file, nullptr);
    EXPECT_EQ(fallback.webview_dir, root / "WebView");
}

TEST(BaseTitle, SlotNumberMarksEveryTitleButTheFirst) {
    struct Case {
        unsigned slot;
        const char* title;
    } cases[] = {{1, "Corvane"}, {2, "Corvane #2"}, {16, "Corvane #16"}};
    for (bool english : {true, false}) {
        set_english(english);
        for (const auto& c : cases) EXPECT_EQ(base_title(c.slot), c.title);
    }
}

}  // namespace
}  // namespace corvane
