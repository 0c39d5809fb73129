// The system clock as records, rollouts and kept state write time: whole seconds since 1970.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvane {

// The seconds since 1970-01-01T00:00:00Z now, by the system clock.
inline std::int64_t unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace korvane
