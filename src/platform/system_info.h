// What the running system calls itself, for the User-Agent of the program's requests.
#pragma once

#include <string>

namespace korvane::platform {

// The operating system's name, release and machine in one short line of printable ASCII
// ("Linux 6.1.0-18-amd64 x86_64", "Windows 10.0.19045"). POSIX: uname; Windows: RtlGetVersion
// from ntdll (GetVersionExW when it cannot be had). "unknown" when the system does not say.
std::string operating_system_description();

}  // namespace korvane::platform
