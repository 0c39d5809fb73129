// Hexadecimal text for keys, signatures and digests.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Lower-case hexadecimal digits of `bytes`.
std::string to_hex(std::span<const unsigned char> bytes);

// The bytes spelled by `text`: pairs of hexadecimal digits of either case and nothing else. No
// value for an odd length or any other character.
std::optional<std::vector<unsigned char>> from_hex(std::string_view text);

}  // namespace korvane
