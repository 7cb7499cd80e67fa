/*
 * Answers header and body queries on a request; header views point into it and die with it.
 */
#include "base/web_types.h"

namespace corvane {

namespace {
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Folds A-Z only, whatever the locale; other bytes must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}
}  // namespace

std::optional<std::string_view> EndpointRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equal_ascii_nocase(key, name)) return std::string_view(value);
    return std::nullopt;
}

std::optional<std::string> EndpointRequest::body_within(std::size_t limit) const {
    // The reader wins over `body` and must enforce `limit` itself; nothing here rechecks its
    // result.
    if (read_body) return read_body(limit);
    if (body.size() > limit) return std::nullopt;
    return body;
}

}  // namespace corvane
