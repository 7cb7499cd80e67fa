#pragma once
// The OS seam: what the portable core needs from the operating system, named by what it does.
// Backends: platform/linux (XDG, flock, Secret Service, GIO), platform/win32, platform/fake.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/random.h"

namespace corvane::platform {

enum class Root { Local, Roaming };

// A file held locked for as long as the object lives (for an instance slot: the process's life).
class LockedFile {
public:
    virtual ~LockedFile() = default;
};

// Outcome of opening a protected token.
enum class UnprotectStatus {
    Opened,       // the plaintext is in the result
    NotOurs,      // not a blob this backend made: the caller applies its plain-text rule
    Unavailable,  // our blob, but the protection store cannot open it now (keyring locked or gone)
};
struct Unprotected {
    UnprotectStatus status = UnprotectStatus::NotOurs;
    std::string plaintext;
};

class Os : public RandomSource {
public:
    // The per-user known folder for a root, without our product subfolder; nullopt when unresolved.
    virtual std::optional<std::filesystem::path> known_folder(Root root) = 0;
    virtual std::filesystem::path temp_folder() = 0;

    // Opens (creating, never truncating) and locks the file exclusively without waiting.
    // nullptr when it cannot be opened or another holder has it.
    virtual std::unique_ptr<LockedFile> lock_file(const std::filesystem::path& path) = 0;

    // Protects a secret for the current user; the blob is opaque bytes. nullopt when protection fails.
    virtual std::optional<std::string> protect(std::string_view secret) = 0;
    virtual Unprotected unprotect(std::string_view blob) = 0;

    // Whole-file read, opened so that another process may replace the file meanwhile (on Windows: with
    // delete sharing). nullopt when it cannot be read.
    virtual std::optional<std::string> read_file(const std::filesystem::path& path) = 0;
    // Replaces the file's content atomically: a temporary file unique to this process in the same folder,
    // flushed to disk, renamed over the target. Readers see the old content or the new, never a part.
    virtual bool replace_file(const std::filesystem::path& path, std::string_view content) = 0;

    // Starts the default browser on the URL, never waited for. False when it could not be started.
    virtual bool open_in_browser(std::string_view url) = 0;
    // Shows a fatal start-up message and returns when the user has dismissed it; failures ignored.
    virtual void show_fatal_message(std::string_view text) = 0;

    // The user's interface language as the OS states it, a locale name (e.g. "zh-TW", "en-US"): the web
    // view's preferred language, and through `interface_lang` the launcher's own.
    virtual std::string ui_locale_name() = 0;
};

}  // namespace corvane::platform
