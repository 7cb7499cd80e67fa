#pragma once
// The OS seam over Win32: known folders, lock files, DPAPI, files, helper programs and the UI language.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "seam/os.h"

namespace corvane::platform::win32 {

class Win32Os : public Os {
public:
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
};

// "<system folder>\\<name>.exe": where the system programs we start are taken from; nullopt when the
// system folder cannot be had.
std::optional<std::filesystem::path> system_program(std::wstring_view name);

// The one argument of the HTML application host that shows the text as an alert and closes.
std::string fatal_message_argument(std::string_view text);

}  // namespace corvane::platform::win32
