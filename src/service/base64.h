#pragma once
// Standard padded base64 (RFC 4648), decoded strictly: exact padding, no whitespace or other characters,
// zero low bits in the last data character.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

}  // namespace corvane::base64
