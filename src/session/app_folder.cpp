#include "session/app_folder.h"

#include <system_error>

namespace corvane {

std::filesystem::path app_data_dir(platform::Os& os, platform::Root root) {
    std::filesystem::path base = os.known_folder(root).value_or(os.temp_folder());
    std::filesystem::path dir = base / PRODUCT_FOLDER;
    make_private_folder(dir);
    return dir;
}

void make_private_folder(const std::filesystem::path& dir) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    // A folder of another owner refuses the change, which is as it should be.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
}

}  // namespace corvane
