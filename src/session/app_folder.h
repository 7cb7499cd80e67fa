#pragma once
// The per-user product folder under one of the OS's known roots.
#include <filesystem>
#include <string_view>

#include "seam/os.h"

namespace corvane {

inline constexpr std::string_view PRODUCT_FOLDER = "Corvane";

// The root's known folder (or the temporary folder when it cannot be resolved) + "Corvane", created with
// any missing parents and private to the user; a failure is ignored (later steps meet the consequences).
std::filesystem::path app_data_dir(platform::Os& os, platform::Root root);

// Creates the folder with any missing parents and leaves it readable by its owner alone, also when it
// existed already: it holds the session and the web view's cookies. Failures are ignored.
void make_private_folder(const std::filesystem::path& dir);

}  // namespace corvane
