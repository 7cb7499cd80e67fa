#pragma once
// The session store's rules as one table of cases, run over every protection: the fake's, and DPAPI under
// wine. A store test file supplies a harness and instantiates the table with CORVANE_SESSION_STORE_CASES;
// what only one protection can show stays in that file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/base64.h"
#include "seam/os.h"
#include "session/session_store.h"

namespace corvane::store_cases {

struct Harness {
    platform::Os& os;
    // Makes the next saves fail to replace the file (true) or lets them through again (false).
    std::function<void(bool)> fail_replaces;
    // Turns a stored token of ours into one that will not open (damaged, or the store away for now).
    std::function<std::string(const std::string& stored)> unopenable;
};

inline void write_raw(Harness& h, std::string_view bytes) {
    std::filesystem::create_directories(session_path(h.os).parent_path());
    std::ofstream(session_path(h.os), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string raw(Harness& h) { return h.os.read_file(session_path(h.os)).value_or("(unreadable)"); }

// The token member of the stored file.
inline std::string stored_token(Harness& h) {
    const std::string text = raw(h);
    const std::string marker = R"(","token":")";
    const auto at = text.find(marker);
    if (at == std::string::npos || !text.ends_with("\"}")) return "(no token member)";
    return text.substr(at + marker.size(), text.size() - at - marker.size() - 2);
}

// The stored form of a token under this protection.
inline std::string protected_form(Harness& h, std::string_view token) {
    return base64::encode(h.os.protect(token).value_or("(protection failed)"));
}

struct SessionFileCase {
    const char* name;
    std::string bytes;
};

// Files the store must read as neither a session nor an e-mail, on every platform.
inline const SessionFileCase INVALID_SESSION_FILES[] = {
    {"empty file", ""},
    {"cut short", R"({"email":"a@b","tok)"},
    {"byte-order mark", "\xEF\xBB\xBF{\"email\":\"a@b\",\"token\":\"t\"}"},
    {"no token", R"({"email":"a@b"})"},
    {"no email", R"({"token":"t"})"},
    {"token twice", R"({"email":"a@b","token":"t","token":"t"})"},
    {"email twice", R"({"email":"a@b","email":"a@b","token":"t"})"},
    {"email a number", R"({"email":5,"token":"t"})"},
    {"token null", R"({"email":"a@b","token":null})"},
    {"token an object", R"({"email":"a@b","token":{}})"},
    {"trailing text", R"({"email":"a@b","token":"t"} x)"},
    {"two objects", R"({"email":"a@b","token":"t"}{})"},
    {"an array", R"([{"email":"a@b","token":"t"}])"},
    {"not UTF-8", "{\"email\":\"a\xFF@b\",\"token\":\"t\"}"},
    {"NUL inside", std::string("{\"email\":\"a@b\",\"token\":\"t\"}\0", 26)},
};

// Saved in the compact two-member form with the token protected, read back, and forgotten to an empty token
// that keeps the e-mail.
inline void a_session_round_trips_protected(Harness& h) {
    EXPECT_EQ(load_session(h.os), std::nullopt);
    EXPECT_EQ(saved_email(h.os), "");
    const Session sessions[] = {
        {"ann@example.com", "tok-1"},
        {"carl@example.com", "session-token-0123456789abcdef"},
        {"bö\"b\\@例子.tw", "tök\n\u2605 with spaces and {\"json\"}"},  // a second copy signs in afterwards
    };
    for (const Session& s : sessions) {
        SCOPED_TRACE(s.email);
        save_session(h.os, s);
        const std::optional<std::string> blob = base64::decode(stored_token(h));
        ASSERT_TRUE(blob) << raw(h);
        EXPECT_EQ(blob->find(s.token), std::string::npos) << "the token is stored in the clear";
        EXPECT_EQ(h.os.unprotect(*blob).plaintext, s.token);
        EXPECT_EQ(load_session(h.os), s);
        EXPECT_EQ(saved_email(h.os), s.email);
    }
    EXPECT_EQ(raw(h), R"({"email":"bö\"b\\@例子.tw","token":")" + stored_token(h) + "\"}");

    forget_token(h.os, "bö\"b\\@例子.tw");
    EXPECT_EQ(raw(h), R"({"email":"bö\"b\\@例子.tw","token":""})");
    EXPECT_EQ(load_session(h.os), std::nullopt);
    EXPECT_EQ(saved_email(h.os), "bö\"b\\@例子.tw");
}

inline void invalid_files_read_as_no_session_and_no_email(Harness& h) {
    for (const auto& c : INVALID_SESSION_FILES) {
        SCOPED_TRACE(c.name);
        write_raw(h, c.bytes);
        EXPECT_EQ(load_session(h.os), std::nullopt);
        EXPECT_EQ(saved_email(h.os), "");
    }
}

// What a token member reads as; the file is left as it is.
inline void token_forms(Harness& h) {
    const struct {
        const char* name;
        std::string file;
        std::optional<Session> session;
        std::string email;
    } cases[] = {
        {"empty token: no session, e-mail kept", R"({"email":"a@b","token":""})", std::nullopt, "a@b"},
        {"whitespace and an extra member are fine",
         " {\n \"x\": [1, {}],\n \"token\" : \"" + protected_form(h, "tk") +
             "\",\r\n\t\"email\": \"a@b\" }\n",
         Session{"a@b", "tk"}, "a@b"},
        {"plain token that is not base64", R"({"email":"a@b","token":"plain token!"})",
         Session{"a@b", "plain token!"}, "a@b"},
        {"base64 that is not our blob", R"({"email":"a@b","token":"aGVsbG8="})", Session{"a@b", "aGVsbG8="},
         "a@b"},
        {"base64 with loose padding bits is plain text", R"({"email":"a@b","token":"aGVsbG9="})",
         Session{"a@b", "aGVsbG9="}, "a@b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_raw(h, c.file);
        EXPECT_EQ(load_session(h.os), c.session);
        EXPECT_EQ(saved_email(h.os), c.email);
        EXPECT_EQ(raw(h), c.file) << "left as it is";
    }
    // Another user's, another machine's, damaged, or the store away: never sent as the token, file kept.
    save_session(h.os, {"a@b", "session-token-0123456789abcdef"});
    const std::string file = R"({"email":"a@b","token":")" + h.unopenable(stored_token(h)) + "\"}";
    write_raw(h, file);
    EXPECT_EQ(load_session(h.os), std::nullopt) << "the blob must not be sent as the token";
    EXPECT_EQ(saved_email(h.os), "a@b");
    EXPECT_EQ(raw(h), file) << "left as it is";
}

inline void the_next_save_drops_extra_members(Harness& h) {
    write_raw(h, R"({ "extra": true, "email": "a@b", "token": "" })");
    save_session(h.os, {"a@b", "t2"});
    EXPECT_EQ(raw(h), R"({"email":"a@b","token":")" + stored_token(h) + "\"}");
    EXPECT_EQ(load_session(h.os), (Session{"a@b", "t2"}));
}

inline void a_save_that_cannot_replace_the_file_leaves_the_earlier_one_whole(Harness& h) {
    save_session(h.os, {"ann@example.com", "tok-1"});
    const std::string before = raw(h);
    h.fail_replaces(true);
    save_session(h.os, {"bob@example.com", "tok-2"});
    h.fail_replaces(false);
    EXPECT_EQ(raw(h), before);
    EXPECT_EQ(load_session(h.os), (Session{"ann@example.com", "tok-1"}));
    save_session(h.os, {"bob@example.com", "tok-2"});
    EXPECT_EQ(load_session(h.os), (Session{"bob@example.com", "tok-2"}));
}

}  // namespace corvane::store_cases

// One test per case for a protection; `make_harness` is an expression giving a std::unique_ptr to a type
// with a `harness()` member returning store_cases::Harness&.
#define CORVANE_SESSION_STORE_CASES(Suite, make_harness)                                        \
    TEST(Suite, ASessionRoundTripsProtected) {                                                  \
        auto f = make_harness;                                                                  \
        corvane::store_cases::a_session_round_trips_protected(f->harness());                    \
    }                                                                                           \
    TEST(Suite, InvalidFilesReadAsNoSessionAndNoEmail) {                                        \
        auto f = make_harness;                                                                  \
        corvane::store_cases::invalid_files_read_as_no_session_and_no_email(f->harness());      \
    }                                                                                           \
    TEST(Suite, TokenForms) {                                                                   \
        auto f = make_harness;                                                                  \
        corvane::store_cases::token_forms(f->harness());                                        \
    }                                                                                           \
    TEST(Suite, TheNextSaveDropsExtraMembers) {                                                 \
        auto f = make_harness;                                                                  \
        corvane::store_cases::the_next_save_drops_extra_members(f->harness());                  \
    }                                                                                           \
    TEST(Suite, ASaveThatCannotReplaceTheFileLeavesTheEarlierOneWhole) {                        \
        auto f = make_harness;                                                                  \
        corvane::store_cases::a_save_that_cannot_replace_the_file_leaves_the_earlier_one_whole( \
            f->harness());                                                                      \
    }
