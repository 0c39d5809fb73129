// Full-jitter pauses for the "spread" retry policy.
#include "transport/retry_pause.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace korvane {

double spread_window_seconds(long long attempt_timeout, long long retry) {
    if (attempt_timeout <= 0) return 0.0;
    const double base = static_cast<double>(attempt_timeout);
    const long long doublings = std::clamp(retry - 1, 0LL, 3LL);
    return base * static_cast<double>(1LL << doublings);
}

namespace {

std::uint64_t fresh_seed() {
    std::random_device device;
    const std::uint64_t drawn = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    // A random_device that gives the same numbers in every process (some C runtimes do) still
    // differs by the clock.
    const auto now = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    return drawn ^ static_cast<std::uint64_t>(now);
}

}  // namespace

SpreadPauses::SpreadPauses() : engine_(fresh_seed()) {}

SpreadPauses::SpreadPauses(std::uint64_t seed) : engine_(seed) {}

double SpreadPauses::draw(double window) {
    if (window <= 0) return 0.0;
    std::uniform_real_distribution<double> pause(0.0, window);
    return std::min(window, std::round(pause(engine_) * 10.0) / 10.0);
}

}  // namespace korvane
