// The OS's answer to "which language does the user read", the one place each OS is asked.
#include "base/system_locale.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace corvane {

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
        std::string first = value->substr(0, value->find(':'));
        if (!first.empty()) return first;
    }
    return {};
}

std::string locale_tag(std::string_view setting) {
    std::string_view tag = strip_codeset(setting);
    if (tag.empty() || tag == "C" || tag == "POSIX") return "en-US";
    std::string out(tag);
    for (char& c : out)
        if (c == '_') c = '-';
    return out;
}

#ifdef _WIN32

namespace {
std::string name_of(LCID lcid) {
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    const int n = LCIDToLocaleName(lcid, name, LOCALE_NAME_MAX_LENGTH, LOCALE_ALLOW_NEUTRAL_NAMES);
    if (n <= 1) return {};
    // Locale names are ASCII.
    std::string out;
    for (int i = 0; i + 1 < n; ++i) out.push_back(static_cast<char>(name[i]));
    return out;
}
}  // namespace

std::string locale_name_of(std::uint16_t langid) {
    std::string name = name_of(MAKELCID(langid, SORT_DEFAULT));
    if (name.empty())
        name = name_of(MAKELCID(MAKELANGID(PRIMARYLANGID(langid), SUBLANG_NEUTRAL), SORT_DEFAULT));
    return name;
}

std::string system_ui_locale() { return locale_name_of(GetUserDefaultUILanguage()); }

#else

std::string system_ui_locale() {
    return locale_tag(ui_locale_setting([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    }));
}

#endif

}  // namespace corvane
