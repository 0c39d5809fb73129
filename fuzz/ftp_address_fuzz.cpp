// Feeds arbitrary FTP server settings to the parser: it either refuses the setting with
// FtpAddressError or gives a host and port that read back the same from the text the logs show,
// and a URL for any remote path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/ftp_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string server(reinterpret_cast<const char*>(data), size);
    korvane::FtpEndpoint endpoint;
    try {
        endpoint = korvane::parse_ftp_server(server);
    } catch (const korvane::FtpAddressError&) {
        return 0;
    }
    if (endpoint.host.empty() || endpoint.port < 1 || endpoint.port > 65535) std::abort();
    const korvane::FtpEndpoint again = korvane::parse_ftp_server(korvane::endpoint_text(endpoint));
    if (again.host != endpoint.host || again.port != endpoint.port) std::abort();
    const std::string url = korvane::ftp_url(endpoint, server);
    if (url.rfind("ftp://", 0) != 0) std::abort();
    return 0;
}
