// POSIX only: local time through the C library's reentrant calls.
#include <time.h>

#include "platform/clock.h"

namespace korvane::platform {

std::tm local_time(std::time_t when) {
    std::tm result{};
    localtime_r(&when, &result);
    return result;
}

std::time_t from_local_time(std::tm local) {
    local.tm_isdst = -1;
    return mktime(&local);
}

}  // namespace korvane::platform
