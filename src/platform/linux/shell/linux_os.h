#pragma once
// The Linux Os: getrandom, XDG folders, flock'd lock files, Secret Service protection, GIO for the browser,
// a GTK dialog for the fatal message, and the POSIX locale variables for the language.
#include <functional>
#include <memory>

#include "base/random.h"
#include "seam/os.h"

namespace corvane::platform {

class LinuxOs final : public Os {
public:
    // `local_product_folder`: the local root's product folder that start-up makes (app_data_dir), asked for
    // when the keyring's key is first created, to hold the lock that serialises creating it between copies.
    // Without it no key is created (tests of the rest).
    explicit LinuxOs(std::function<std::filesystem::path()> local_product_folder = nullptr);
    ~LinuxOs() override;

    bool fill(std::span<std::uint8_t> out) noexcept override;
    std::optional<std::filesystem::path> known_folder(Root root) override;
    std::filesystem::path temp_folder() override;
    std::unique_ptr<LockedFile> lock_file(const std::filesystem::path& path) override;
    std::optional<std::string> protect(std::string_view secret) override;
    Unprotected unprotect(std::string_view blob) override;
    std::optional<std::string> read_file(const std::filesystem::path& path) override;
    bool replace_file(const std::filesystem::path& path, std::string_view content) override;
    bool open_in_browser(std::string_view url) override;
    void show_fatal_message(std::string_view text) override;
    std::string ui_locale_name() override;

private:
    struct Store;
    std::unique_ptr<Store> m_store;
};

}  // namespace corvane::platform
