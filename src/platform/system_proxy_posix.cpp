// POSIX only: no system proxy beyond the environment variables, which libcurl reads itself.
#include "platform/system_proxy.h"

namespace korvane::platform {

std::optional<SystemProxy> system_proxy() { return std::nullopt; }

}  // namespace korvane::platform
