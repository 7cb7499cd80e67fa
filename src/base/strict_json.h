#pragma once
// Strict reading of JSON from outside (service records, page messages, the session file): one value that
// only whitespace may follow, no member named twice, no NUL byte or byte-order mark, bounded nesting.
// Writing is nlohmann's compact dump(), which sorts object members by byte order.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::json {

inline constexpr int MAX_DEPTH = 64;

// nullopt when the text is not exactly one strict JSON value.
std::optional<nlohmann::json> parse_strict(std::string_view text);

// The string members `names` of one JSON object, as views: true exactly when parse_strict accepts the text
// as an object in which each of the names is a string (other members are ignored). The plain shape -- the
// names alone, each once, in any order, their values printable ASCII without escapes -- is read in one pass
// and the views point into `text`. Anything else goes through parse_strict; the unescaped values are then
// laid end to end in `storage`, and the views point there.
bool read_string_members(std::string_view text, std::span<const std::string_view> names,
                         std::span<std::string_view> values, std::string& storage);

// The one-pass reader alone, which tests hold against parse_strict: true with `values` set when `text` has
// the plain shape. False only means that it has not; the text may still be valid.
bool scan_plain_string_members(std::string_view text, std::span<const std::string_view> names,
                               std::span<std::string_view> values);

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
