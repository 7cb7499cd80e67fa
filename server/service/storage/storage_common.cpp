#include "server/service/storage/storage_common.h"

#include <algorithm>
#include <vector>

namespace corvane::server {

void LastConnectError::record(StorageError e) {
    std::lock_guard lock(m_mutex);
    m_error = std::move(e);
}

StorageError LastConnectError::get() const {
    std::lock_guard lock(m_mutex);
    return m_error;
}

namespace {

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto hex = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

void replace_all(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    static constexpr std::string_view MASK = "********";
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + MASK.size()))
        text.replace(at, secret.size(), MASK);
}

}  // namespace

// A mistyped URI is what needs this most, so nothing here trusts its shape: the user part runs to the last
// '@', and whatever may be a password is masked, more rather than less.
std::string without_password(std::string text, std::string_view conninfo) {
    std::vector<std::string_view> secrets;
    auto scheme = conninfo.find("://");
    auto rest = scheme == std::string_view::npos ? conninfo : conninfo.substr(scheme + 3);
    auto at = rest.rfind('@');
    if (at != std::string_view::npos) {
        auto user = rest.substr(0, at);
        auto colon = user.find(':');
        if (colon != std::string_view::npos) secrets.push_back(user.substr(colon + 1));
    }
    for (auto p = conninfo.find("password="); p != std::string_view::npos;
         p = conninfo.find("password=", p + 1)) {
        auto value = conninfo.substr(p + 9);
        secrets.push_back(value.substr(0, value.find_first_of("& ")));
    }
    // The longest first, so a shorter secret inside a longer one leaves no piece of it behind.
    std::vector<std::string> forms;
    for (auto secret : secrets) {
        forms.emplace_back(secret);
        forms.push_back(percent_decoded(secret));
    }
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& form : forms) replace_all(text, form);
    return text;
}

}  // namespace corvane::server
