#include "session/session_store.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "platform/fake/fake_platform.h"
#include "session_store_cases.h"
#include "session_test_support.h"

namespace corvane {
namespace {

using platform::FakeOs;
using testing_support::TempDir;

class StoreTest : public ::testing::Test {
protected:
    std::optional<std::string> raw() { return os.read_file(session_path(os)); }
    // The stored form the fake protection gives a token.
    std::string protected_form(std::string_view token) { return base64::encode(*os.protect(token)); }

    TempDir dir;
    FakeOs os{dir.path()};
};

// The table over the fake's protection: its replace fails on request, and its blobs do not open while the
// store is away.
struct FakeStore {
    TempDir dir;
    FakeOs os{dir.path()};
    store_cases::Harness h{os, [this](bool fail) { os.writes_fail = fail; },
                           [this](const std::string& stored) {
                               os.store_unavailable = true;
                               return stored;
                           }};
    store_cases::Harness& harness() { return h; }
};

CORVANE_SESSION_STORE_CASES(FakeStoreCases, std::make_unique<FakeStore>())

TEST_F(StoreTest, TheFileIsInTheRoamingFolderInTheFakesProtectedForm) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "roaming"));
    EXPECT_EQ(load_session(os), std::nullopt);
    EXPECT_EQ(saved_email(os), "");
    save_session(os, {"bö\"b\\@例子.tw", "tök\n\u2605 with spaces and {\"json\"}"});
    EXPECT_EQ(session_path(os), dir.path() / "roaming" / "Corvane" / "session.json");
    EXPECT_EQ(raw(), R"({"email":"bö\"b\\@例子.tw","token":")" +
                         protected_form("tök\n\u2605 with spaces and {\"json\"}") + "\"}");
}

// The store's rule for a blob that opens to bytes that are no text: the stored text is read as a plain token.
// (Win32Os answers such a blob as Unavailable itself, so under DPAPI it is no session.)
TEST_F(StoreTest, OurBlobOpeningToBytesThatAreNotUtf8IsReadAsPlainText) {
    const std::string file = R"({"email":"a@b","token":")" + protected_form("\xFF") + "\"}";
    std::filesystem::create_directories(session_path(os).parent_path());
    ASSERT_TRUE(os.replace_file(session_path(os), file));
    EXPECT_EQ(load_session(os), (Session{"a@b", protected_form("\xFF")}));
    EXPECT_EQ(saved_email(os), "a@b");
}

TEST_F(StoreTest, AFailedProtectionAbandonsTheSaveButForgettingStillWorks) {
    save_session(os, {"ann@example.com", "tok-1"});
    std::optional<std::string> before = raw();
    ASSERT_TRUE(before);

    os.protect_fails = true;
    save_session(os, {"bob@example.com", "tok-2"});
    EXPECT_EQ(raw(), before) << "protection failed: the save is abandoned";
    // An empty token needs no protection, so forgetting still works.
    forget_token(os, "ann@example.com");
    EXPECT_EQ(saved_email(os), "ann@example.com");
}

TEST_F(StoreTest, OurBlobThatCannotBeOpenedNowOpensOnceTheStoreIsBack) {
    save_session(os, {"ann@example.com", "tok-1"});
    std::optional<std::string> before = raw();
    os.store_unavailable = true;
    EXPECT_EQ(load_session(os), std::nullopt) << "the blob must not be sent as the token";
    EXPECT_EQ(saved_email(os), "ann@example.com");
    EXPECT_EQ(raw(), before);
    os.store_unavailable = false;
    EXPECT_EQ(load_session(os), (Session{"ann@example.com", "tok-1"}));
}

TEST_F(StoreTest, UnresolvedRoamingFolderFallsBackToTemp) {
    os.known_folders_fail = true;
    save_session(os, {"a@b", "t"});
    EXPECT_EQ(session_path(os), os.temp_folder() / "Corvane" / "session.json");
    EXPECT_EQ(load_session(os), (Session{"a@b", "t"}));
}

}  // namespace
}  // namespace corvane
