#pragma once
// Linux per-user storage for the Os seam: the XDG known folders and token protection through the
// Secret Service (a random per-user key kept once in the keyring, tokens sealed with AES-256-GCM under it).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "seam/os.h"

namespace corvane::platform {

// Local: $XDG_DATA_HOME, else ~/.local/share. Roaming: $XDG_CONFIG_HOME, else ~/.config. A relative XDG
// value is ignored as the XDG rules say. The home is $HOME, else the one the password database gives, each
// only when it is an existing folder; without either, $XDG_RUNTIME_DIR (both roots); nullopt when that is
// missing too.
std::optional<std::filesystem::path> xdg_known_folder(Root root);
// The same with the password database's answer given (tests).
std::optional<std::filesystem::path> xdg_known_folder(
    Root root, const std::optional<std::filesystem::path>& account_home);

// Makes `dir` (mode 0700) unless it exists, then accepts it only as a real folder of this user that no one
// else can write: a folder in a shared place (the temporary folder) may have been made first by another
// local user, to read or plant what we put there. The error says which of these failed.
Result<Unit, std::string> private_folder(const std::filesystem::path& dir);

// Every blob we make starts with these bytes, so a file holding one is recognisable even when the keyring
// cannot open it (its base64 then starts with "Q1ZTU3Yx").
inline constexpr std::string_view PROTECTED_BLOB_MARKER = "CVSSv1";

// Where the per-user key is filed in the keyring: a schema with one string attribute, and that attribute's
// value on the key's item. Plain data so that the keyring tests look up exactly what the protector stores
// without this header bringing in libsecret.
struct KeyringSchema {
    const char* name;
    const char* attribute;
    const char* value;
};
inline constexpr KeyringSchema TOKEN_KEY_SCHEMA{"org.corvane.Launcher.TokenKey", "purpose", "token-key"};

// Keyring calls never prompt (a locked keyring or a missing default collection is a failure) and each
// operation gives up after `limit`, so the UI thread cannot hang on a keyring that does not answer.
class SecretServiceProtector {
public:
    static constexpr std::chrono::milliseconds DEFAULT_LIMIT{3000};

    // The folder for the key-creation lock file: the local root's product folder, which start-up makes and
    // hands down. Asked once, at the first key creation; without it no key is created.
    using LockFolder = std::function<std::filesystem::path()>;
    explicit SecretServiceProtector(LockFolder lock_folder, std::chrono::milliseconds limit = DEFAULT_LIMIT);
    // The lock file itself (tests).
    explicit SecretServiceProtector(std::filesystem::path lock_path,
                                    std::chrono::milliseconds limit = DEFAULT_LIMIT);
    ~SecretServiceProtector();
    SecretServiceProtector(const SecretServiceProtector&) = delete;
    SecretServiceProtector& operator=(const SecretServiceProtector&) = delete;

    // Creates the per-user key on first use. nullopt when no usable keyring answers in time.
    std::optional<std::string> protect(std::string_view secret);
    // NotOurs without any keyring call when the blob lacks our marker or cannot be one of ours; Unavailable
    // when it is ours but the key cannot be had now (keyring locked, absent, slow, or the key gone).
    Unprotected unprotect(std::string_view blob);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace corvane::platform
