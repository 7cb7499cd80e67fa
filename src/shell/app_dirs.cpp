/*
 * Probes numbered lock files to claim a slot for this copy, whose number then decides its web view
 * folder and window title.
 */
#include "shell/app_dirs.h"

#include "base/lang.h"

namespace corvane {

InstanceSlot acquire_instance_slot(platform::Os& os, const std::filesystem::path& local_root) {
    InstanceSlot slot;
    for (unsigned n = 1; n <= MAX_INSTANCE_SLOTS; ++n) {
        auto lock = os.lock_file(local_root / ("instance-" + std::to_string(n) + ".lock"));
        if (lock) {
            slot.number = n;
            slot.lock_file = std::move(lock);
            break;
        }
    }
    // If no lock was won, number is still its default 1, so that copy shares "WebView" with slot
    // 1; slot 3 gets "WebView-3".
    slot.webview_dir =
        local_root / (slot.number == 1 ? std::string("WebView") : "WebView-" + std::to_string(slot.number));
    return slot;
}

std::string base_title(unsigned slot_number) {
    std::string title = pick_text(PRODUCT_NAME);
    if (slot_number >= 2) title += " #" + std::to_string(slot_number);
    return title;
}

}  // namespace corvane
