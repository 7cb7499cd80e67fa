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
// What `text` decodes to in bytes if it is well formed, from its length and padding alone; lets a caller
// reserve a buffer once before decoding into it.
std::size_t decoded_size(std::string_view text) noexcept;

}  // namespace corvane::base64
