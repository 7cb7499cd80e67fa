/*
 * Tests where per-user folders are found, which existing folder is accepted as private, and which
 * blobs are refused before decryption. The folder lookups read real environment variables, which
 * scoped overrides set and put back, so each case starts from known values. The private-folder
 * cases first build something at a fresh path, then hand that path to the check and compare its
 * result or error text. The environment belongs to the whole process, so these tests must not
 * share it with threads that read or change it meanwhile.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/linux/store/linux_store.h"
#include "support/temp_folder.h"

namespace corvane::platform {
namespace {

// Sets or unsets an environment variable for one scope.
class EnvOverride {
public:
    // The name pointer is kept, not copied, so it must outlive the object; the callers here pass
    // literals. A null value unsets the variable, while "" sets it to an empty string, and the
    // cases below need both.
    EnvOverride(const char* name, const char* value) : m_name(name) {
        // The old value has to be copied before setenv or unsetenv runs, since either may
        // invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvOverride() {
        // A variable that was not set before is removed again rather than left empty, so later
        // tests see the same state as before.
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    // Empty means the variable was not set at all; an empty string inside means it was set to "".
    std::optional<std::string> m_old;
};

// The home stands for any existing folder: /tmp.
TEST(XdgKnownFolder, FollowsTheXdgVariablesThenHome) {
    const struct {
        const char* name;
        const char* data_home;
        const char* config_home;
        const char* home;
        std::filesystem::path local, roaming;
    } cases[] = {
        {"both XDG variables", "/x/data", "/x/config", "/tmp", "/x/data", "/x/config"},
        {"unset: home defaults", nullptr, nullptr, "/tmp", "/tmp/.local/share", "/tmp/.config"},
        {"empty counts as unset", "", "", "/tmp", "/tmp/.local/share", "/tmp/.config"},
        {"relative values are ignored", "data", "./config", "/tmp", "/tmp/.local/share", "/tmp/.config"},
        {"one of each", "/x/data", nullptr, "/tmp", "/x/data", "/tmp/.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // These live for one pass of the loop and are undone before the next row, so no value
        // leaks from row to row.
        EnvOverride data("XDG_DATA_HOME", c.data_home), config("XDG_CONFIG_HOME", c.config_home),
            home("HOME", c.home);
        EXPECT_EQ(xdg_known_folder(Root::Local), c.local);
        EXPECT_EQ(xdg_known_folder(Root::Roaming), c.roaming);
    }
}

// With no home at all, the session's runtime folder is the only place that is the user's alone.
TEST(XdgKnownFolder, WithoutAHomeTheRuntimeFolder) {
    // With HOME unset, the second argument below plays the part of the password database's home,
    // and nullopt means there is none.
    EnvOverride data("XDG_DATA_HOME", nullptr), config("XDG_CONFIG_HOME", nullptr), home("HOME", nullptr);
    {
        EnvOverride runtime("XDG_RUNTIME_DIR", "/run/user/1234");
        EXPECT_EQ(xdg_known_folder(Root::Local, std::nullopt), std::filesystem::path("/run/user/1234"));
        EXPECT_EQ(xdg_known_folder(Root::Roaming, std::nullopt), std::filesystem::path("/run/user/1234"));
        EXPECT_EQ(xdg_known_folder(Root::Local, std::filesystem::path("/tmp")),
                  std::filesystem::path("/tmp/.local/share"))
            << "the password database's home comes first";
        // A home that does not exist is passed over, not created. That is why the accepted homes
        // in these tests are /tmp.
        EXPECT_EQ(xdg_known_folder(Root::Local, std::filesystem::path("/nonexistent")),
                  std::filesystem::path("/run/user/1234"))
            << "a service account's home that is not there";
        // This nests over the outer HOME override. Being destroyed first, it returns HOME to unset
        // before the outer one restores the original.
        EnvOverride gone("HOME", "/nonexistent");
        EXPECT_EQ(xdg_known_folder(Root::Roaming, std::nullopt), std::filesystem::path("/run/user/1234"));
    }
    EnvOverride runtime("XDG_RUNTIME_DIR", "relative/run");
    // A relative runtime folder is ignored like the relative XDG values above. Nothing else is
    // left to try, so the result is empty rather than a guess.
    EXPECT_EQ(xdg_known_folder(Root::Local, std::nullopt), std::nullopt);
}

// The fallback product folder in the shared temporary folder: only a real folder of ours that nobody else
// can write is accepted.
TEST(PrivateFolder, RefusesAFolderAnotherUserCouldHaveMadeOrCanWrite) {
    corvane::testing_support::TempFolder folder;
    const std::filesystem::path& base = folder.path();
    // The open modes are set with chmod after mkdir because mkdir applies the umask: under a umask
    // of 022, asking for 0777 would give 0755 and the case would test nothing.
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;  // what was there before the launcher
        const char* refusal;                                     // nullptr: accepted
    } cases[] = {
        {"missing: made private", [](const std::filesystem::path&) {}, nullptr},
        {"ours, 0700", [](const std::filesystem::path& p) { ::mkdir(p.c_str(), 0700); }, nullptr},
        {"ours, 0777",
         [](const std::filesystem::path& p) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0777);
         },
         "writable by other users"},
        {"ours, group-writable",
         [](const std::filesystem::path& p) {
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0770);
         },
         "writable by other users"},
        {"a link to a folder of ours",
         [&](const std::filesystem::path& p) {
             ::mkdir((base / "elsewhere").c_str(), 0700);
             ::symlink((base / "elsewhere").c_str(), p.c_str());
         },
         "not a folder"},
        {"a file", [](const std::filesystem::path& p) { std::ofstream(p) << "x"; }, "not a folder"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new name for each row, Corvane1, Corvane2 and so on, so that what one row made is
        // never what the next one finds.
        auto dir = base / ("Corvane" + std::to_string(++n));
        c.make(dir);
        auto got = private_folder(dir);
        if (!c.refusal) {
            ASSERT_TRUE(got) << got.error();
            struct stat st {};
            // lstat looks at the entry itself, so a link put in the folder's place would not pass
            // for its target.
            ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
            // The mask drops the file type bits. Both accepted rows, the created folder and the
            // existing one, must end at exactly 0700.
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
            EXPECT_NE(got.error().find(dir.string()), std::string::npos) << "names the folder";
        }
    }
    // Another user's folder: only root can make one to test with.
    if (::geteuid() == 0) {
        auto theirs = base / "CorvaneTheirs";
        ::mkdir(theirs.c_str(), 0700);
        // The mode stays 0700, so the owner is the one thing left to refuse this folder for.
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        auto got = private_folder(theirs);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().find("belongs to another user"), std::string::npos) << got.error();
    }
}

// Blobs that cannot be ours are refused before any keyring call, so this needs no Secret Service.
TEST(SecretServiceProtector, ForeignBlobsAreNotOurs) {
    // The address leads to no socket, so the test cannot reach the keyring of whoever runs it.
    EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
    SecretServiceProtector protector(std::filesystem::temp_directory_path() / "corvane-unused.lock",
                                     std::chrono::milliseconds(200));
    // The last row carries 40 bytes after its prefix, more than the 28 the row before it just
    // misses, so it has to be refused for its prefix and not its length.
    const std::string cases[] = {
        "",
        "plain-token",
        std::string(PROTECTED_BLOB_MARKER),
        std::string(PROTECTED_BLOB_MARKER) + std::string(27, 'x'),  // one byte short of nonce + tag
        "cvssv1" + std::string(40, 'x'),
    };
    for (const std::string& blob : cases) {
        Unprotected u = protector.unprotect(blob);
        EXPECT_EQ(u.status, UnprotectStatus::NotOurs) << blob.size();
        EXPECT_TRUE(u.plaintext.empty());
    }
}

}  // namespace
}  // namespace corvane::platform
