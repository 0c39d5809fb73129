// The choice of proxy for HTTP requests and its translation into libcurl's options.
#include "transport/proxy_route.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/environment.h"
#include "platform/system_proxy.h"

namespace korvane {
namespace {

// Splits on ";", "," and blanks alike. Runs of separators give no empty entries, so callers may
// read the first character of an entry without a check: "a:80; ,b:81" gives "a:80" and "b:81".
std::vector<std::string> split_entries(const std::string& text) {
    std::vector<std::string> entries;
    std::string current;
    for (char c : text) {
        if (c == ';' || c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!current.empty()) entries.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) entries.push_back(current);
    return entries;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// At most three digits pass, which keeps the std::stoi in address_range far from overflow. An
// empty part fails, so "10..*" is no range.
bool all_digits(const std::string& text) {
    return !text.empty() && text.size() <= 3 &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "10.*", "192.168.*", "192.168.1.*" as an address range; empty for anything else.
std::string address_range(const std::string& entry) {
    // The size test comes first because size() - 2 would wrap around on a one-character entry and
    // make compare throw.
    if (entry.size() < 3 || entry.compare(entry.size() - 2, 2, ".*") != 0) return "";
    std::vector<std::string> parts;
    std::string rest = entry.substr(0, entry.size() - 2);
    for (std::size_t start = 0;;) {
        const std::size_t dot = rest.find('.', start);
        // For the last part `dot` is npos; the count is then larger than what is left, and substr
        // stops at the end of the text.
        parts.push_back(rest.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 3) return "";
    std::string range;
    for (const std::string& part : parts) {
        if (!all_digits(part) || std::stoi(part) > 255) return "";
        range += part + ".";
    }
    for (std::size_t i = parts.size(); i < 4; ++i) range += "0.";
    range.pop_back();
    return range + "/" + std::to_string(parts.size() * 8);
}

bool environment_names_proxy(const std::string& scheme) {
    const bool secure = scheme == "https";
    // libcurl does not read HTTP_PROXY in upper case, so for http that place holds an empty name,
    // which the loop skips. Counting it here would pass over the system proxy for a variable that
    // libcurl then ignores.
    for (const char* name : {secure ? "https_proxy" : "http_proxy", secure ? "HTTPS_PROXY" : "",
                             "all_proxy", "ALL_PROXY"}) {
        if (!*name) continue;
        auto value = platform::get_environment_variable(name);
        if (value && !value->empty()) return true;
    }
    return false;
}

}  // namespace

std::string proxy_for_scheme(const std::string& servers, const std::string& scheme) {
    std::string general;
    for (const std::string& entry : split_entries(servers)) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            if (general.empty()) general = entry;
        } else if (lower(entry.substr(0, eq)) == scheme && eq + 1 < entry.size()) {
            general = entry.substr(eq + 1);
            break;
        }
    }
    if (general.empty() || general.find("://") != std::string::npos) return general;
    return "http://" + general;
}

std::string no_proxy_from_bypass(const std::string& bypass) {
    std::string list;
    for (const std::string& entry : split_entries(bypass)) {
        std::string host;
        if (entry == "*") {
            host = entry;
        } else if (entry.rfind("*.", 0) == 0 && entry.find('*', 2) == std::string::npos &&
                   entry.size() > 2) {
            host = entry.substr(1);
        } else if (entry.find('*') != std::string::npos) {
            host = address_range(entry);
        } else if (entry.front() != '<') {
            host = entry;
        }
        if (host.empty()) continue;
        if (!list.empty()) list += ',';
        list += host;
    }
    return list;
}

ProxyRoute choose_proxy_route(const std::optional<std::string>& configured,
                              const std::string& scheme) {
    ProxyRoute route;
    if (configured && !configured->empty()) {
        route.source = ProxyRoute::Source::configured;
        route.proxy = *configured;
        return route;
    }
    // The route is still the default one here, so apply_proxy_route sets nothing and libcurl reads
    // the variables itself.
    if (environment_names_proxy(scheme)) return route;
    if (auto system = platform::system_proxy()) {
        std::string proxy = proxy_for_scheme(system->servers, scheme);
        if (!proxy.empty()) {
            route.source = ProxyRoute::Source::system;
            route.proxy = std::move(proxy);
            route.no_proxy = no_proxy_from_bypass(system->bypass);
        }
    }
    return route;
}

std::string describe_proxy_route(const ProxyRoute& route) {
    switch (route.source) {
        case ProxyRoute::Source::configured:
            return "HTTP requests go through the proxy set in the configuration";
        case ProxyRoute::Source::system:
            return "HTTP requests go through the proxy set for this user's system";
        case ProxyRoute::Source::environment:
            break;
    }
    return "HTTP requests follow the proxy environment variables, when any is set";
}

bool apply_proxy_route(CURL* handle, const ProxyRoute& route) {
    // Setting CURLOPT_PROXY, even to an empty string, would override the proxy variables, so this
    // route must leave the handle untouched.
    if (route.source == ProxyRoute::Source::environment) return true;
    // libcurl copies string options, so `route` need not outlive this call.
    if (curl_easy_setopt(handle, CURLOPT_PROXY, route.proxy.c_str()) != CURLE_OK) return false;
    if (route.source == ProxyRoute::Source::system && !route.no_proxy.empty()) {
        return curl_easy_setopt(handle, CURLOPT_NOPROXY, route.no_proxy.c_str()) == CURLE_OK;
    }
    return true;
}

}  // namespace korvane
