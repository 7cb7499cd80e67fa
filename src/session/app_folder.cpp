#include "session/app_folder.h"

#include <system_error>

namespace corvane {

std::filesystem::path app_data_dir(platform::Os& os, platform::Root root) {
    std::filesystem::path base = os.known_folder(root).value_or(os.temp_folder());
    std::filesystem::path dir = base / PRODUCT_FOLDER;
    std::error_code ignored;  // later steps meet the consequences
    std::filesystem::create_directories(dir, ignored);
    return dir;
}

}  // namespace corvane
