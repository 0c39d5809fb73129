// Windows only: the current user's proxy settings through WinHttpGetIEProxyConfigForCurrentUser.
#include "platform/system_proxy.h"
#include "platform/wide_win.h"

// After windows.h, which it needs.
#include <winhttp.h>

namespace korvane::platform {
namespace {

// The strings of the settings are the caller's to free with GlobalFree.
struct GlobalText {
    explicit GlobalText(LPWSTR text) : text(text) {}
    ~GlobalText() {
        if (text) ::GlobalFree(text);
    }
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    std::string utf8() const { return text ? win::narrow(text) : std::string(); }
    LPWSTR text;
};

}  // namespace

std::optional<SystemProxy> system_proxy() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    const GlobalText script(config.lpszAutoConfigUrl);
    const GlobalText servers(config.lpszProxy);
    const GlobalText bypass(config.lpszProxyBypass);
    SystemProxy proxy{servers.utf8(), bypass.utf8()};
    if (proxy.servers.empty()) return std::nullopt;
    return proxy;
}

}  // namespace korvane::platform
