#pragma once
// The interface language and the two-language texts the launcher shows.
#include <string>
#include <string_view>

namespace corvane {

// Process-wide: false is Traditional Chinese, true is English. Read at the moment a text is needed,
// from any thread; written at start-up and afterwards only by the controller on the UI thread.
bool is_english();
void set_english(bool english);

// Every text the user sees exists as a pair, Traditional Chinese first.
struct TextPair {
    std::string_view zh;
    std::string_view en;
};

std::string pick_text(std::string_view zh, std::string_view en);
inline std::string pick_text(TextPair pair) { return pick_text(pair.zh, pair.en); }

// "en" when the interface language is English, else "zh": what requests and the page globals carry.
inline std::string_view lang_code() { return is_english() ? "en" : "zh"; }

inline constexpr TextPair PRODUCT_NAME{"Corvane", "Corvane"};

}  // namespace corvane
