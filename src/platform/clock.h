// Local calendar time for log records and midnight rotation.
#pragma once

#include <chrono>
#include <ctime>

namespace korvane::platform {

// The local broken-down time of `when`.
std::tm local_time(std::time_t when);

// Seconds since the epoch of a local broken-down time (the inverse of local_time).
std::time_t from_local_time(std::tm local);

}  // namespace korvane::platform
