#pragma once
// The interface language and the two-language texts the launcher and the service show.
#include <string>
#include <string_view>

namespace corvane {

enum class Lang { Zh, En };

// The one rule for a language code that comes from outside (a page message, a request): exactly "en" is
// English, exactly "zh" is Traditional Chinese, and anything else gets the default the reader names.
//   "en" -> En;  "zh" -> Zh;  "", "EN", "de" -> `otherwise`
constexpr Lang lang_of(std::string_view code, Lang otherwise) {
    if (code == "en") return Lang::En;
    if (code == "zh") return Lang::Zh;
    return otherwise;
}

// The interface language for the OS's answer, a locale name or tag: Chinese when its primary language is
// Chinese (any region or script), English for every other language and for no answer.
//   "zh-TW", "zh_CN.UTF-8", "zh-Hant", "zh" -> Zh;  "zhx-XX", "en-US", "ja", "C", "" -> En
Lang interface_lang(std::string_view locale);

// Process-wide: false is Traditional Chinese, true is English. Read at the moment a text is needed,
// from any thread; written at start-up and afterwards only by the controller on the UI thread.
bool is_english();
void set_english(bool english);
inline void set_lang(Lang lang) { set_english(lang == Lang::En); }

// Every text the user sees exists as a pair, Traditional Chinese first.
struct TextPair {
    std::string_view zh;
    std::string_view en;
    constexpr std::string_view pick(Lang lang) const { return lang == Lang::Zh ? zh : en; }
};

std::string pick_text(std::string_view zh, std::string_view en);
inline std::string pick_text(TextPair pair) { return pick_text(pair.zh, pair.en); }

// "en" when the interface language is English, else "zh": what requests and the page globals carry.
inline std::string_view lang_code() { return is_english() ? "en" : "zh"; }

inline constexpr TextPair PRODUCT_NAME{"Corvane", "Corvane"};

}  // namespace corvane
