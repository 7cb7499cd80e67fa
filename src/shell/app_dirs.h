#pragma once
// The instance slot and the window title that names it, over the OS seam.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "seam/os.h"
#include "session/app_folder.h"

namespace corvane {

inline constexpr unsigned MAX_INSTANCE_SLOTS = 16;

struct InstanceSlot {
    unsigned number = 1;
    std::unique_ptr<platform::LockedFile> lock_file;  // null only in the all-slots-taken fallback
    std::filesystem::path webview_dir;
};

// The lowest slot whose lock file this process can lock; slot 1 without a lock when all 16 are taken.
InstanceSlot acquire_instance_slot(platform::Os& os, const std::filesystem::path& local_root);

// "Corvane" for slot 1, "Corvane #N" for the others.
std::string base_title(unsigned slot_number);

}  // namespace corvane
