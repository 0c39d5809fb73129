// POSIX only: local time through the C library's reentrant call.
#include <time.h>

#include "platform/clock.h"

namespace korvane::platform {

std::tm local_time(std::time_t when) {
    std::tm result{};
    localtime_r(&when, &result);
    return result;
}

}  // namespace korvane::platform
