// Random numbers from the system's cryptographic source, for values an installation draws once.
#pragma once

#include <cstdint>

namespace korvane {

// A number drawn uniformly from 0 to `bound` - 1 (`bound` at least 1). Throws KorvaneError when
// no random bytes can be had.
std::uint32_t random_below(std::uint32_t bound);

}  // namespace korvane
