#pragma once
// The per-user product folder under one of the OS's known roots.
#include <filesystem>
#include <string_view>

#include "platform/os.h"

namespace corvane {

inline constexpr std::string_view PRODUCT_FOLDER = "Corvane";

// The root's known folder (or the temporary folder when it cannot be resolved) + "Corvane", created with
// any missing parents; a failure to create is ignored.
std::filesystem::path app_data_dir(platform::Os& os, platform::Root root);

}  // namespace corvane
