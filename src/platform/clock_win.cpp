// Windows only: local time through the C runtime's checked conversion.
#include <time.h>

#include "platform/clock.h"

namespace korvane::platform {

std::tm local_time(std::time_t when) {
    std::tm result{};
    localtime_s(&result, &when);
    return result;
}

}  // namespace korvane::platform
