/*
 * Picks the language setting through the lookup it is given, never reading the environment itself;
 * the Chinese test and the tag both strip codeset and modifier first.
 */
#include "platform/linux/shell/ui_locale.h"

namespace corvane::platform {

namespace {
// Language and region only: encoding (".UTF-8") and modifier ("@euro") are not part of a language tag.
std::string_view strip_codeset(std::string_view s) {
    auto end = s.find_first_of(".@");
    return end == std::string_view::npos ? s : s.substr(0, end);
}
}  // namespace

std::string ui_locale_setting(const EnvLookup& env) {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        std::optional<std::string> value = env(name);
        if (!value || value->empty()) continue;
        // Without a colon, find gives npos and the whole value is taken; ":en" gives an empty
        // first entry, so the next variable is tried.
        std::string first = value->substr(0, value->find(':'));
        if (!first.empty()) return first;
    }
    return {};
}

bool locale_is_chinese(std::string_view setting) {
    std::string_view tag = strip_codeset(setting);
    std::string_view primary = tag.substr(0, tag.find_first_of("_-"));
    return primary == "zh";
}

std::string locale_tag(std::string_view setting) {
    std::string_view tag = strip_codeset(setting);
    // "C.UTF-8" is already cut to "C" here, so it too gives "en-US".
    if (tag.empty() || tag == "C" || tag == "POSIX") return "en-US";
    std::string out(tag);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

}  // namespace corvane::platform
