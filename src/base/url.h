#pragma once
#include <string_view>

namespace corvane {

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// An http or https address: what may go to the default browser, and what a web view loads from the network.
inline bool is_web_url(std::string_view url) {
    return starts_with(url, "http://") || starts_with(url, "https://");
}

}  // namespace corvane
