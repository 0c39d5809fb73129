// UTF-8 well-formedness, for configuration files and protected values.
#pragma once

#include <string_view>

namespace korvane {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace korvane
