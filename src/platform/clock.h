// Local calendar time for log records and midnight rotation.
#pragma once

#include <chrono>
#include <ctime>

namespace korvane::platform {

// The local broken-down time of `when`. POSIX: localtime_r; Windows: localtime_s.
std::tm local_time(std::time_t when);

// Seconds since the epoch of a local broken-down time (the inverse of local_time); the same C
// call (mktime) on both systems, in clock.cpp.
std::time_t from_local_time(std::tm local);

}  // namespace korvane::platform
