#pragma once
// The records of one service exchange, as the rest of the launcher sees them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace corvane {

// Version block of a reply. All three members are required strings when the block is present.
struct AppInfo {
    std::string latest;
    std::string min;  // carried by the service; the launcher does not consult it
    std::string url;
    bool operator==(const AppInfo&) const = default;
};

// The decrypted, checked service reply.
struct Reply {
    bool ok = false;
    std::string code;
    std::string msg;
    std::uint64_t ts = 0;  // service clock, ms since 1970-01-01 UTC
    std::optional<AppInfo> app;
    std::optional<std::string> token;
    std::optional<std::string> script;
    bool operator==(const Reply&) const = default;
};

// A user message already chosen in the interface language at the moment of the failure.
struct UserMessage {
    std::string text;
    bool operator==(const UserMessage&) const = default;
};

// What one exchange ends with: the reply, or the one message the user sees.
using Outcome = std::variant<Reply, UserMessage>;

// The request object call_service completes and seals: string members, kept in byte order of their names.
using RequestObject = std::map<std::string, std::string>;

}  // namespace corvane
