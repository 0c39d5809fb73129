// Local calendar time, the part both systems share: the way back from a broken-down time.
#include "platform/clock.h"

namespace korvane::platform {

std::time_t from_local_time(std::tm local) {
    // The system decides whether daylight saving time applies at that moment.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

}  // namespace korvane::platform
