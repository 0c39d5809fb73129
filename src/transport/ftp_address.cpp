// Parsing the FTP server setting and building retrieval URLs.
#include "transport/ftp_address.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace korvane {
namespace {

bool is_host_name_char(unsigned char c) {
    // Internationalised names reach the resolver as UTF-8 bytes.
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c >= 0x80;
}

bool is_ipv6_char(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }

// Tests the shape only, not the number or length of the groups, which is enough to tell an address
// from "host:port".
bool is_ipv6_address(const std::string& text) {
    // An optional zone ("%eth0") may follow the address.
    const auto zone = text.find('%');
    const std::string address = text.substr(0, zone);
    // "host:21" has one colon, while even the shortest IPv6 address, "::", has two.
    if (std::count(address.begin(), address.end(), ':') < 2) return false;
    if (!std::all_of(address.begin(), address.end(),
                     [](unsigned char c) { return is_ipv6_char(c); })) {
        return false;
    }
    if (zone == std::string::npos) return true;
    const std::string zone_id = text.substr(zone + 1);
    // A "%" with nothing after it is refused, as in "fe80::1%".
    return !zone_id.empty() && std::all_of(zone_id.begin(), zone_id.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

// `server` is used only in messages, so callers pass the masked form.
long parse_port(const std::string& server, const std::string& text) {
    // The limit of five digits keeps std::stol from overflowing, and the digit test rules out
    // signs and spaces. "99999" still passes here and is stopped by the range check.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        throw FtpAddressError(fmt::format("FTP server '{}' has an invalid port", server));
    }
    const long port = std::stol(text);
    if (port < 1 || port > 65535) {
        throw FtpAddressError(fmt::format("FTP server '{}' has an invalid port", server));
    }
    return port;
}

}  // namespace

std::string server_for_messages(const std::string& server) {
    // The last "@" is used because a password may contain one: "u:p@q@host" is shown as
    // "********@host".
    const auto at = server.rfind('@');
    return at == std::string::npos ? server : "********" + server.substr(at);
}

// The forms are tried from the least ambiguous on: brackets, then a bare IPv6 address, then a name
// with an optional port. A form without a port keeps the default from FtpEndpoint.
FtpEndpoint parse_ftp_server(const std::string& server) {
    const std::string shown = server_for_messages(server);
    if (server.empty()) throw FtpAddressError("no FTP server is configured");
    FtpEndpoint endpoint;
    if (server.front() == '[') {
        const auto close = server.find(']');
        if (close == std::string::npos) {
            throw FtpAddressError(fmt::format("FTP server '{}' is not a valid address", shown));
        }
        // For "[::1]:2121" the bracket closes at 4, so the host is the three characters "::1" and
        // the rest is ":2121".
        endpoint.host = server.substr(1, close - 1);
        const std::string rest = server.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                throw FtpAddressError(fmt::format("FTP server '{}' is not a valid address", shown));
            }
            endpoint.port = parse_port(shown, rest.substr(1));
        }
        if (!is_ipv6_address(endpoint.host)) {
            throw FtpAddressError(fmt::format("FTP server '{}' is not a valid address", shown));
        }
        return endpoint;
    }
    // Must come before the split at the first colon, which would cut "fe80::1" into host "fe80"
    // and port ":1". It also means "::1:21" is read wholly as an address; a port needs brackets.
    if (is_ipv6_address(server)) {
        endpoint.host = server;
        return endpoint;
    }
    const auto colon = server.find(':');
    endpoint.host = server.substr(0, colon);
    if (colon != std::string::npos) endpoint.port = parse_port(shown, server.substr(colon + 1));
    // Characters such as "@" and "/" fail here, so a setting with a user name or a path in it is
    // refused.
    if (endpoint.host.empty() ||
        !std::all_of(endpoint.host.begin(), endpoint.host.end(),
                     [](unsigned char c) { return is_host_name_char(c); })) {
        throw FtpAddressError(fmt::format("FTP server '{}' is not a valid host name", shown));
    }
    return endpoint;
}

std::string endpoint_text(const FtpEndpoint& endpoint) {
    // A colon in the host can only mean IPv6; the brackets keep its colons apart from the one
    // before the port.
    if (endpoint.host.find(':') != std::string::npos) {
        return fmt::format("[{}]:{}", endpoint.host, endpoint.port);
    }
    return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

// Expects a raw path: a "%" is encoded too, so "a%20b" becomes "a%2520b". Non-ASCII text is
// encoded byte by byte, "é" in UTF-8 giving "%C3%A9".
std::string encode_url_path(const std::string& path) {
    std::string encoded;
    encoded.reserve(path.size());
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += fmt::format("%{:02X}", c);
        }
    }
    return encoded;
}

std::string ftp_url(const FtpEndpoint& endpoint, const std::string& remote_file_path) {
    std::string host = endpoint.host;
    if (host.find(':') != std::string::npos) {
        // A zone's "%" must itself be encoded inside the brackets.
        const auto zone = host.find('%');
        if (zone != std::string::npos) host.replace(zone, 1, "%25");
        host = "[" + host + "]";
    }
    // libcurl drops the slash that separates authority and path; the rest is the argument.
    return fmt::format("ftp://{}:{}/{}", host, endpoint.port, encode_url_path(remote_file_path));
}

}  // namespace korvane
