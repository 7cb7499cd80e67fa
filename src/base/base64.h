#pragma once
// Standard padded base64 (RFC 4648), decoded strictly: exact padding, no whitespace or other characters,
// zero low bits in the last data character.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);
// Decodes onto the end of `out`; on failure `out` keeps its old content and the result is false.
bool decode_append(std::string_view text, std::string& out);

}  // namespace corvane::base64
