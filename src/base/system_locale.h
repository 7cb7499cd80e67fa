#pragma once
// The user's interface language as the OS states it. The launcher, its web view and the tools all ask
// here, and `interface_lang` (base/lang.h) turns the answer into the language they speak.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// A locale name such as "zh-TW", "de" or "en-US": on Linux from the POSIX locale variables, on Windows
// the name of the user's default UI language (neutral names allowed). Also the web view's preferred
// language.
std::string system_ui_locale();

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that is set and not empty; LANGUAGE is a ":" list
// whose first entry counts. Empty when none is set.
//   LANGUAGE=zh_TW:en      -> "zh_TW"
//   LC_ALL=, LANG=de_DE.UTF-8 -> "de_DE.UTF-8"
std::string ui_locale_setting(const EnvLookup& env);

// A POSIX setting as a language tag: "zh_TW.UTF-8@x" -> "zh-TW", "de" -> "de"; "C", "POSIX" or empty
// -> "en-US".
std::string locale_tag(std::string_view setting);

// Windows only: the locale name of a language id, 0x0404 -> "zh-TW", 0x0009 -> "en". An id without a name
// of its own gets its primary language's neutral name (Chinese stays Chinese); empty when neither has one.
std::string locale_name_of(std::uint16_t langid);

}  // namespace corvane
