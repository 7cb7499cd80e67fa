#include "session/session_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "platform/fake/fake_platform.h"
#include "session_store_cases.h"
#include "session_test_support.h"

namespace corvane {
namespace {

using platform::FakeOs;
using testing_support::INVALID_SESSION_FILES;
using testing_support::TempDir;

class StoreTest : public ::testing::Test {
protected:
    void write_raw(std::string_view bytes) {
        std::filesystem::create_directories(session_path(os).parent_path());
        std::ofstream(session_path(os), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::optional<std::string> raw() { return os.read_file(session_path(os)); }
    // The stored form the fake protection gives a token.
    std::string protected_form(std::string_view token) { return base64::encode(*os.protect(token)); }

    TempDir dir;
    FakeOs os{dir.path()};
};

TEST_F(StoreTest, RoundTripWritesTheCompactTwoMemberForm) {
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "roaming"));
    EXPECT_EQ(load_session(os), std::nullopt);
    EXPECT_EQ(saved_email(os), "");

    const Session sessions[] = {
        {"ann@example.com", "tok-1"},
        {"bö\"b\\@例子.tw", "tök\n\u2605 with spaces and {\"json\"}"},  // a second copy signs in afterwards
    };
    for (const Session& s : sessions) {
        save_session(os, s);
        EXPECT_EQ(load_session(os), s);
        EXPECT_EQ(saved_email(os), s.email);
    }
    EXPECT_EQ(session_path(os), dir.path() / "roaming" / "Corvane" / "session.json");
    EXPECT_EQ(raw(), R"({"email":"bö\"b\\@例子.tw","token":")" +
                         protected_form("tök\n\u2605 with spaces and {\"json\"}") + "\"}");

    forget_token(os, "bö\"b\\@例子.tw");
    EXPECT_EQ(raw(), R"({"email":"bö\"b\\@例子.tw","token":""})");
    EXPECT_EQ(load_session(os), std::nullopt);
    EXPECT_EQ(saved_email(os), "bö\"b\\@例子.tw");
}

TEST_F(StoreTest, InvalidFilesReadAsNoSessionAndNoEmail) {
    for (const auto& c : INVALID_SESSION_FILES) {
        SCOPED_TRACE(c.name);
        write_raw(c.bytes);
        EXPECT_EQ(load_session(os), std::nullopt);
        EXPECT_EQ(saved_email(os), "");
    }
}

TEST_F(StoreTest, TokenForms) {
    const struct {
        const char* name;
        std::string file;
        std::optional<Session> session;
        std::string email;
    } cases[] = {
        {"empty token: no session, e-mail kept", R"({"email":"a@b","token":""})", std::nullopt, "a@b"},
        {"whitespace and an extra member are fine",
         " {\n \"x\": [1, {}],\n \"token\" : \"" + protected_form("tk") + "\",\r\n\t\"email\": \"a@b\" }\n",
         Session{"a@b", "tk"}, "a@b"},
        {"plain token that is not base64", R"({"email":"a@b","token":"plain token!"})",
         Session{"a@b", "plain token!"}, "a@b"},
        {"base64 that is not our blob", R"({"email":"a@b","token":"aGVsbG8="})", Session{"a@b", "aGVsbG8="},
         "a@b"},
        {"base64 with loose padding bits is plain text", R"({"email":"a@b","token":"aGVsbG9="})",
         Session{"a@b", "aGVsbG9="}, "a@b"},
        {"our blob opening to bytes that are not UTF-8",
         R"({"email":"a@b","token":")" + protected_form("\xFF") + "\"}",
         Session{"a@b", protected_form("\xFF")}, "a@b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw(c.file);
        EXPECT_EQ(load_session(os), c.session);
        EXPECT_EQ(saved_email(os), c.email);
    }
}

TEST_F(StoreTest, NextSaveDropsExtraMembers) {
    write_raw(R"({ "extra": true, "email": "a@b", "token": "" })");
    save_session(os, {"a@b", "t2"});
    EXPECT_EQ(raw(), R"({"email":"a@b","token":")" + protected_form("t2") + "\"}");
}

TEST_F(StoreTest, FailedSavesLeaveTheEarlierFileWhole) {
    save_session(os, {"ann@example.com", "tok-1"});
    std::optional<std::string> before = raw();
    ASSERT_TRUE(before);

    os.protect_fails = true;
    save_session(os, {"bob@example.com", "tok-2"});
    EXPECT_EQ(raw(), before) << "protection failed: the save is abandoned";
    // An empty token needs no protection, so forgetting still works.
    forget_token(os, "ann@example.com");
    EXPECT_EQ(saved_email(os), "ann@example.com");
    os.protect_fails = false;

    save_session(os, {"ann@example.com", "tok-1"});
    before = raw();
    os.writes_fail = true;
    save_session(os, {"bob@example.com", "tok-2"});
    EXPECT_EQ(raw(), before);
    EXPECT_EQ(load_session(os), (Session{"ann@example.com", "tok-1"}));
}

TEST_F(StoreTest, OurBlobThatCannotBeOpenedNowIsNoSessionAndStaysOnDisk) {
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
