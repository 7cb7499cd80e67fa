#pragma once
// The Os seam's promises as one table of cases, run against every backend: the fake, LinuxOs and Win32Os
// under wine, so the fake the core's tests stand on keeps the real backends' promises. A backend test file
// supplies a harness and instantiates the table with CORVANE_OS_CASES; what only one OS can show (flock
// across processes, delete sharing, DPAPI's format) stays in that backend's own tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "seam/os.h"

namespace corvane::os_cases {

struct Harness {
    platform::Os& os;
    std::filesystem::path dir;  // an empty folder of the test's own
};

inline std::ptrdiff_t entries(const std::filesystem::path& dir) {
    return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{});
}

// One holder at a time, in this process too; the file is made when missing and never truncated.
inline void a_lock_is_exclusive_until_released(Harness& h) {
    const std::filesystem::path path = h.dir / "instance-1.lock";
    { std::ofstream(path) << "kept"; }
    auto first = h.os.lock_file(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(h.os.lock_file(path), nullptr) << "a second holder in the same process";
    first.reset();
    EXPECT_NE(h.os.lock_file(path), nullptr);
    EXPECT_EQ(std::filesystem::file_size(path), 4u);

    const std::filesystem::path fresh = h.dir / "instance-2.lock";
    EXPECT_NE(h.os.lock_file(fresh), nullptr);
    EXPECT_TRUE(std::filesystem::is_regular_file(fresh));
}

inline void a_path_that_cannot_be_opened_is_no_lock(Harness& h) {
    std::filesystem::create_directory(h.dir / "instance-1.lock");  // cannot be opened as a file, even by root
    EXPECT_EQ(h.os.lock_file(h.dir / "instance-1.lock"), nullptr);
    EXPECT_EQ(h.os.lock_file(h.dir / "missing" / "instance-2.lock"), nullptr);
}

// Every content comes back byte for byte, and only the file itself is left: the temporary copy was renamed.
inline void a_replace_is_whole_and_leaves_no_temporary_file(Harness& h) {
    const std::filesystem::path file = h.dir / "session.json";
    EXPECT_EQ(h.os.read_file(file), std::nullopt);
    const std::string contents[] = {"first", std::string("second\0binary", 13),
                                    "{\"email\":\"a@b.example\",\"token\":\"\"}", "",
                                    std::string(100000, 'z')};
    for (const std::string& content : contents) {
        ASSERT_TRUE(h.os.replace_file(file, content));
        EXPECT_EQ(h.os.read_file(file), content);
    }
    EXPECT_EQ(entries(h.dir), 1);
}

inline void a_failed_replace_keeps_the_old_content(Harness& h) {
    const std::filesystem::path file = h.dir / "session.json";
    ASSERT_TRUE(h.os.replace_file(file, "old"));
    EXPECT_FALSE(h.os.replace_file(h.dir / "no-such-folder" / "session.json", "x"));
    // A folder in the target's place: the rename fails and the temporary file is cleaned up.
    std::filesystem::create_directory(h.dir / "taken.json");
    EXPECT_FALSE(h.os.replace_file(h.dir / "taken.json", "x"));
    EXPECT_EQ(h.os.read_file(file), "old");
    EXPECT_EQ(entries(h.dir), 2);
}

// Text that is no blob of the backend's is not its to open: the store applies its plain-text rule.
inline void foreign_text_is_not_ours(Harness& h) {
    for (const char* foreign : {"", "plain-token", "aGVsbG8="}) {
        platform::Unprotected opened = h.os.unprotect(foreign);
        EXPECT_EQ(opened.status, platform::UnprotectStatus::NotOurs) << foreign;
        EXPECT_TRUE(opened.plaintext.empty());
    }
}

inline void the_random_source_fills_every_byte_afresh(Harness& h) {
    std::array<std::uint8_t, 16384> a{}, b{};
    ASSERT_TRUE(h.os.fill(a));
    ASSERT_TRUE(h.os.fill(b));
    EXPECT_NE(a, b);
    // In 16 KiB of random bytes every value turns up; a partial fill would leave a run of zeros.
    std::array<int, 256> seen{};
    for (auto v : a) ++seen[v];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
    EXPECT_TRUE(h.os.fill(std::span<std::uint8_t>()));
}

// The two roots are two different absolute folders.
inline void the_known_folders_are_two(Harness& h) {
    auto local = h.os.known_folder(platform::Root::Local);
    auto roaming = h.os.known_folder(platform::Root::Roaming);
    ASSERT_TRUE(local && roaming);
    EXPECT_TRUE(local->is_absolute()) << *local;
    EXPECT_TRUE(roaming->is_absolute()) << *roaming;
    EXPECT_NE(*local, *roaming);
    EXPECT_TRUE(h.os.temp_folder().is_absolute());
}

}  // namespace corvane::os_cases

// One test per case for a backend; `make_harness` is an expression giving a std::unique_ptr to a type with a
// `harness()` member returning os_cases::Harness&.
#define CORVANE_OS_CASES(Suite, make_harness)                                             \
    TEST(Suite, ALockIsExclusiveUntilReleased) {                                          \
        auto f = make_harness;                                                            \
        corvane::os_cases::a_lock_is_exclusive_until_released(f->harness());              \
    }                                                                                     \
    TEST(Suite, APathThatCannotBeOpenedIsNoLock) {                                        \
        auto f = make_harness;                                                            \
        corvane::os_cases::a_path_that_cannot_be_opened_is_no_lock(f->harness());         \
    }                                                                                     \
    TEST(Suite, AReplaceIsWholeAndLeavesNoTemporaryFile) {                                \
        auto f = make_harness;                                                            \
        corvane::os_cases::a_replace_is_whole_and_leaves_no_temporary_file(f->harness()); \
    }                                                                                     \
    TEST(Suite, AFailedReplaceKeepsTheOldContent) {                                       \
        auto f = make_harness;                                                            \
        corvane::os_cases::a_failed_replace_keeps_the_old_content(f->harness());          \
    }                                                                                     \
    TEST(Suite, ForeignTextIsNotOurs) {                                                   \
        auto f = make_harness;                                                            \
        corvane::os_cases::foreign_text_is_not_ours(f->harness());                        \
    }                                                                                     \
    TEST(Suite, TheRandomSourceFillsEveryByteAfresh) {                                    \
        auto f = make_harness;                                                            \
        corvane::os_cases::the_random_source_fills_every_byte_afresh(f->harness());       \
    }                                                                                     \
    TEST(Suite, TheKnownFoldersAreTwo) {                                                  \
        auto f = make_harness;                                                            \
        corvane::os_cases::the_known_folders_are_two(f->harness());                       \
    }
