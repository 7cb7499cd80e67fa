#pragma once
#include <string_view>

namespace corvane {

// Well-formed UTF-8: no overlong forms, surrogates, values past U+10FFFF or cut sequences.
bool valid_utf8(std::string_view text);

}  // namespace corvane
