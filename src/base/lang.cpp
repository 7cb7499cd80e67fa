#include "base/lang.h"

#include <atomic>

namespace corvane {
namespace {
// Relaxed is enough: readers want a current value, not ordering with other data.
std::atomic<bool> g_english{true};
}  // namespace

Lang interface_lang(std::string_view locale) {
    // The primary language ends at the first region, script, encoding or modifier separator.
    return locale.substr(0, locale.find_first_of("_-.@")) == "zh" ? Lang::Zh : Lang::En;
}

bool is_english() { return g_english.load(std::memory_order_relaxed); }
void set_english(bool english) { g_english.store(english, std::memory_order_relaxed); }

std::string pick_text(std::string_view zh, std::string_view en) {
    return std::string(is_english() ? en : zh);
}

}  // namespace corvane
