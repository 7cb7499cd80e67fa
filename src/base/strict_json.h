#pragma once
// Strict reading of JSON from outside (service records, page messages, the session file): one value that
// only whitespace may follow, no member named twice, no NUL byte or byte-order mark, bounded nesting.
// Writing is nlohmann's compact dump(), which sorts object members by byte order.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::json {

inline constexpr int MAX_DEPTH = 64;

// nullopt when the text is not exactly one strict JSON value.
std::optional<nlohmann::json> parse_strict(std::string_view text);

// Member access that checks the JSON type first; nlohmann's get<> converts too freely.
enum class Field { Missing, Null, WrongType, Ok };

// A string member: Ok with the value, Missing, Null, or WrongType.
Field get_string(const nlohmann::json& object, std::string_view name, std::string& out);
Field get_bool(const nlohmann::json& object, std::string_view name, bool& out);
// Unsigned integers only: a negative, fractional or quoted number is WrongType.
Field get_u64(const nlohmann::json& object, std::string_view name, std::uint64_t& out);

// Compact JSON text: no spaces, members in byte order, minimal escapes.
std::string write_compact(const nlohmann::json& value);
// A JSON string literal of the text ("..." with the JSON escapes), as page-call arguments need.
std::string string_literal(std::string_view text);

}  // namespace corvane::json
