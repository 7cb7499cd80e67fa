#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/store/linux_store.h"

namespace corvane::platform {
namespace {

// Sets or unsets an environment variable for one scope.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvOverride() {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(XdgKnownFolder, FollowsTheXdgVariablesThenHome) {
    const struct {
        const char* name;
        const char* data_home;
        const char* config_home;
        const char* home;
        std::filesystem::path local, roaming;
    } cases[] = {
        {"both XDG variables", "/x/data", "/x/config", "/home/u", "/x/data", "/x/config"},
        {"unset: home defaults", nullptr, nullptr, "/home/u", "/home/u/.local/share", "/home/u/.config"},
        {"empty counts as unset", "", "", "/home/u", "/home/u/.local/share", "/home/u/.config"},
        {"relative values are ignored", "data", "./config", "/home/u", "/home/u/.local/share",
         "/home/u/.config"},
        {"one of each", "/x/data", nullptr, "/home/u", "/x/data", "/home/u/.config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvOverride data("XDG_DATA_HOME", c.data_home), config("XDG_CONFIG_HOME", c.config_home),
            home("HOME", c.home);
        EXPECT_EQ(xdg_known_folder(Root::Local), c.local);
        EXPECT_EQ(xdg_known_folder(Root::Roaming), c.roaming);
    }
}

// Blobs that cannot be ours are refused before any keyring call, so this needs no Secret Service.
TEST(SecretServiceProtector, ForeignBlobsAreNotOurs) {
    EnvOverride bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus");
    SecretServiceProtector protector(std::filesystem::temp_directory_path() / "corvane-unused.lock",
                                     std::chrono::milliseconds(200));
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
