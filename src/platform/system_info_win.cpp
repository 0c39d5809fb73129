// Windows only: the system's version through RtlGetVersion, which unlike GetVersionExW is not
// held to the version the program's manifest declares.
#include <windows.h>

#include <string>

#include "platform/system_info.h"

namespace korvane::platform {
namespace {

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

std::string operating_system_description() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    bool known = false;
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        const auto rtl_get_version = reinterpret_cast<RtlGetVersionFunction>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        known = rtl_get_version && rtl_get_version(&info) == 0;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!known) known = ::GetVersionExW(&info) != 0;
#pragma GCC diagnostic pop
    if (!known) return "Windows";
    return "Windows " + std::to_string(info.dwMajorVersion) + "." +
           std::to_string(info.dwMinorVersion) + "." + std::to_string(info.dwBuildNumber);
}

}  // namespace korvane::platform
