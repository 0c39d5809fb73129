// The fixed file version of a PE image as text: four decimal numbers of at most 65535 joined by
// "." ("1.2.0.15"), and the order of two such versions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "support/errors.h"

namespace korvane {

using FileVersion = std::array<std::uint16_t, 4>;

// Reads "a.b.c.d": exactly four parts, each of one or more decimal digits with a value of at
// most 65535 (the only form a fixed file version can take). Throws KorvaneError naming the
// problem for anything else.
FileVersion parse_file_version(std::string_view text);

// True when `candidate` is higher than `installed`, compared number by number from the left.
bool is_newer_version(const FileVersion& candidate, const FileVersion& installed);

}  // namespace korvane
