// Windows only: local time through the C runtime's checked conversions.
#include <time.h>

#include "platform/clock.h"

namespace korvane::platform {

std::tm local_time(std::time_t when) {
    std::tm result{};
    localtime_s(&result, &when);
    return result;
}

std::time_t from_local_time(std::tm local) {
    local.tm_isdst = -1;
    return std::mktime(&local);
}

}  // namespace korvane::platform
