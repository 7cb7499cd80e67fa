// The table base64 decoder against libsodium's, on arbitrary bytes: the same answer for every text of
// ASCII characters, and a refusal for any text with a byte from 0x80 up (which libsodium 1.0.18 reads as
// "/"). What it accepts encodes back to the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "reference/sodium_base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto ours = corvane::base64::decode(text);
    const bool non_ascii = std::any_of(data, data + size, [](std::uint8_t b) { return b >= 0x80; });
    if (non_ascii ? ours.has_value() : ours != corvane::reference::sodium_base64_decode(text)) std::abort();
    if (ours &&
        (corvane::base64::encode(*ours) != text || corvane::base64::decoded_size(text) != ours->size()))
        std::abort();
    std::string kept = "kept";
    if (corvane::base64::decode_append(text, kept) != ours.has_value()) std::abort();
    if (kept != (ours ? "kept" + *ours : std::string("kept"))) std::abort();
    return 0;
}
