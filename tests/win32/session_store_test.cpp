// The session store over the real Win32 layer: DPAPI protects the token, files are replaced atomically.
#include "session/session_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "platform/win32/win32_os.h"
#include "unit/session/session_store_cases.h"
#include "win32/test_support.h"

namespace corvane::platform::win32 {
namespace {

using testing::ScratchDir;

// The real layer with its roaming folder in a scratch folder, so the prefix's own is left alone.
class ScratchRootOs : public Win32Os {
public:
    explicit ScratchRootOs(std::filesystem::path root) : m_root(std::move(root)) {}
    std::optional<std::filesystem::path> known_folder(Root) override { return m_root; }

private:
    std::filesystem::path m_root;
};

class DpapiStoreTest : public ::testing::Test {
protected:
    void write_raw(std::string_view bytes) {
        std::filesystem::create_directories(session_path(os).parent_path());
        std::ofstream(session_path(os), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::string raw() { return os.read_file(session_path(os)).value_or("(unreadable)"); }
    // The token member of the stored file.
    std::string stored_token() {
        const std::string text = raw();
        const std::string marker = R"(","token":")";
        const auto at = text.find(marker);
        if (at == std::string::npos || !text.ends_with("\"}")) return "(no token member)";
        return text.substr(at + marker.size(), text.size() - at - marker.size() - 2);
    }

    ScratchDir dir{L"store"};
    ScratchRootOs os{dir.path()};
};

TEST_F(DpapiStoreTest, TokenIsStoredProtectedAndReadBack) {
    const Session sessions[] = {
        {"ann@example.com", "session-token-0123456789abcdef"},
        {"bö\"b\\@例子.tw", "tök \u2605 with spaces and {\"json\"}"},
    };
    for (const Session& s : sessions) {
        SCOPED_TRACE(s.email);
        save_session(os, s);
        const std::optional<std::string> blob = base64::decode(stored_token());
        ASSERT_TRUE(blob) << raw();
        EXPECT_EQ(blob->find(s.token), std::string::npos) << "the token is stored in the clear";
        EXPECT_EQ(os.unprotect(*blob).plaintext, s.token);
        EXPECT_EQ(load_session(os), s);
        EXPECT_EQ(saved_email(os), s.email);
    }
    forget_token(os, sessions[1].email);
    EXPECT_EQ(raw(), R"({"email":"bö\"b\\@例子.tw","token":""})");
    EXPECT_EQ(load_session(os), std::nullopt);
}

TEST_F(DpapiStoreTest, InvalidFilesReadAsNoSessionAndNoEmail) {
    for (const auto& c : corvane::testing_support::INVALID_SESSION_FILES) {
        SCOPED_TRACE(c.name);
        write_raw(c.bytes);
        EXPECT_EQ(load_session(os), std::nullopt);
        EXPECT_EQ(saved_email(os), "");
    }
}

// A protected token that does not open (another user's, another machine's, damaged) is no session and is
// never sent; the file stays as it is. Text that is no DPAPI blob is read as a plain token.
TEST_F(DpapiStoreTest, ABlobThatDoesNotOpenIsNoSessionAndOtherTextIsAPlainToken) {
    save_session(os, {"a@b", "session-token-0123456789abcdef"});
    std::string blob = *base64::decode(stored_token());
    blob.back() = static_cast<char>(blob.back() ^ 0x01);  // the blob's signature
    const struct {
        std::string stored;
        std::optional<Session> loaded;
    } cases[] = {
        {base64::encode(blob), std::nullopt},
        {"plain token!", Session{"a@b", "plain token!"}},
        {"aGVsbG8=", Session{"a@b", "aGVsbG8="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string file = R"({"email":"a@b","token":")" + c.stored + "\"}";
        write_raw(file);
        EXPECT_EQ(load_session(os), c.loaded);
        EXPECT_EQ(saved_email(os), "a@b");
        EXPECT_EQ(raw(), file) << "left as it is";
    }
}

TEST_F(DpapiStoreTest, ASaveThatCannotReplaceTheFileLeavesTheEarlierOneWhole) {
    save_session(os, {"ann@example.com", "tok-1"});
    const std::string before = raw();
    {
        // Opened without any sharing, as another program might hold it: the replace cannot happen.
        HANDLE held = CreateFileW(session_path(os).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        save_session(os, {"bob@example.com", "tok-2"});
        CloseHandle(held);
    }
    EXPECT_EQ(raw(), before);
    EXPECT_EQ(load_session(os), (Session{"ann@example.com", "tok-1"}));
    save_session(os, {"bob@example.com", "tok-2"});
    EXPECT_EQ(load_session(os), (Session{"bob@example.com", "tok-2"}));
}

}  // namespace
}  // namespace corvane::platform::win32
