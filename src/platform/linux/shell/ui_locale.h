#pragma once
// The user's interface language from the POSIX locale variables.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that is set and not empty; LANGUAGE is a ":" list
// whose first entry counts. Empty when none is set.
//   LANGUAGE=zh_TW:en      -> "zh_TW"
//   LC_ALL=, LANG=de_DE.UTF-8 -> "de_DE.UTF-8"
std::string ui_locale_setting(const EnvLookup& env);

// Primary language "zh" (any region or script) -> Chinese.
//   "zh_CN.UTF-8", "zh-Hant", "zh" -> true;  "zhx", "en_US", "C", "" -> false
bool locale_is_chinese(std::string_view setting);

// The web view's language tag: "zh_TW.UTF-8@x" -> "zh-TW", "de" -> "de"; "C", "POSIX" or empty -> "en-US".
std::string locale_tag(std::string_view setting);

}  // namespace corvane::platform
