// The pauses between the attempts at a download under the "spread" retry policy: full jitter
// over a window that doubles with each retry.
#pragma once

#include <cstdint>
#include <random>

namespace korvane {

// The window the pause before retry `retry` (1 for the pause after the first round of attempts)
// is drawn from: `attempt_timeout` seconds, doubled with each further retry, at most 8 times
// `attempt_timeout`. Never negative.
double spread_window_seconds(long long attempt_timeout, long long retry);

// Draws the pauses of one download, each uniformly between 0 and its window, from a generator
// seeded afresh for every process, so that installations that failed together come back apart.
class SpreadPauses {
  public:
    SpreadPauses();
    // With a fixed seed (tests).
    explicit SpreadPauses(std::uint64_t seed);

    // A pause in [0, `window`] seconds, in tenths of a second.
    double draw(double window);

  private:
    std::mt19937_64 engine_;
};

}  // namespace korvane
