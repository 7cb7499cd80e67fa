#pragma once
// Reading a request body of unknown length without ever holding more than the reader allows.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace corvane {

// Fills the span with the next bytes of a stream and says how many it wrote: 0 at the end of the stream,
// nullopt when the stream cannot be read.
using ReadSome = std::function<std::optional<std::size_t>(std::span<char> into)>;

// The whole stream when it holds at most `limit` bytes; nullopt when it holds more or a read fails. Reads
// at most one chunk past the limit.
std::optional<std::string> read_at_most(std::size_t limit, const ReadSome& read_some);

}  // namespace corvane
