#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/store/linux_store.h"

namespace corvane::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path p(value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> account_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::filesystem::path> xdg_known_folder(Root root) {
    return xdg_known_folder(root, account_home());
}

std::optional<std::filesystem::path> xdg_known_folder(
    Root root, const std::optional<std::filesystem::path>& account_home) {
    const bool local = root == Root::Local;
    if (auto dir = absolute_env(local ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME")) return dir;
    // A home is usable when it is there: service accounts have none ("/nonexistent"). Without a usable
    // $HOME, the password database still knows where the user lives.
    auto usable = [](const std::optional<std::filesystem::path>& dir) {
        std::error_code ec;
        return dir && dir->is_absolute() && std::filesystem::is_directory(*dir, ec);
    };
    std::optional<std::filesystem::path> home = absolute_env("HOME");
    if (!usable(home)) home = account_home;
    if (usable(home)) return local ? *home / ".local" / "share" : *home / ".config";
    // The session's own folder: the user's alone, as the XDG rules promise, and gone at log-out.
    return absolute_env("XDG_RUNTIME_DIR");
}

Result<Unit, std::string> private_folder(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure{"cannot create " + dir.string() + ": " + std::strerror(errno)};
    struct stat st {};
    // lstat: a link planted there by someone else must not lead us elsewhere.
    if (::lstat(dir.c_str(), &st) != 0)
        return Failure{"cannot read " + dir.string() + ": " + std::strerror(errno)};
    if (!S_ISDIR(st.st_mode))
        return Failure{dir.string() + " is not a folder (a link or a file is in its place)"};
    if (st.st_uid != ::geteuid()) return Failure{dir.string() + " belongs to another user"};
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return Failure{dir.string() + " is writable by other users"};
    return Unit{};
}

}  // namespace corvane::platform
