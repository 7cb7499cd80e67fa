#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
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

std::optional<std::filesystem::path> home_folder() {
    if (auto home = absolute_env("HOME")) return home;
    // No usable $HOME: the password database still knows where the user lives.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    std::filesystem::path dir(found->pw_dir);
    if (!dir.is_absolute()) return std::nullopt;
    return dir;
}

}  // namespace

std::optional<std::filesystem::path> xdg_known_folder(Root root) {
    const bool local = root == Root::Local;
    if (auto dir = absolute_env(local ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME")) return dir;
    auto home = home_folder();
    if (!home) return std::nullopt;
    return local ? *home / ".local" / "share" : *home / ".config";
}

}  // namespace corvane::platform
