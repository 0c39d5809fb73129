// The proxy that the current user set for the whole system.
#pragma once

#include <optional>
#include <string>

namespace korvane::platform {

// The static proxy settings of the current user, as the system's own HTTP stack reads them.
struct SystemProxy {
    // "host:port" for every scheme, or entries "scheme=host:port" separated by ";" or blanks.
    std::string servers;
    // Hosts reached directly: entries separated by ";" or blanks, "*" standing for any text and
    // "<local>" for every host name without a dot.
    std::string bypass;
};

// The current user's static proxy server and bypass list, when a proxy server is set; none
// otherwise. Automatic configuration (detection, configuration scripts) is not read.
// Windows: WinHttpGetIEProxyConfigForCurrentUser (lpszProxy, lpszProxyBypass); POSIX: none, the
// proxy environment variables being the system's setting there (libcurl reads them itself).
std::optional<SystemProxy> system_proxy();

}  // namespace korvane::platform
