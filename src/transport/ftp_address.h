// Where an FTP session goes: the server setting split into host and port, and the URL that makes
// libcurl ask for one exact remote path.
#pragma once

#include <string>

#include "support/errors.h"

namespace korvane {

inline constexpr long ftp_default_port = 21;

// A server setting that cannot name a host: empty, a bad port, or characters no host name has.
class FtpAddressError : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

struct FtpEndpoint {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
    long port = ftp_default_port;
};

// Splits "host", "host:port", "[v6address]", "[v6address]:port" or a bare IPv6 address.
// Throws FtpAddressError for a setting that cannot name a host.
FtpEndpoint parse_ftp_server(const std::string& server);

// The server setting as messages show it: anything before an "@" (credentials written into the
// setting by mistake) is masked.
std::string server_for_messages(const std::string& server);

// "host:port" as the logs show it ("[v6address]:port" for IPv6).
std::string endpoint_text(const FtpEndpoint& endpoint);

// Percent-encodes every byte of `path` except unreserved characters and "/".
std::string encode_url_path(const std::string& path);

// The URL whose path libcurl, asked not to change directories and to keep the path as it is,
// turns back into exactly `remote_file_path` for RETR. Carries no credentials.
std::string ftp_url(const FtpEndpoint& endpoint, const std::string& remote_file_path);

}  // namespace korvane
