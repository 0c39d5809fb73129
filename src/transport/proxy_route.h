// How the HTTP requests of a run reach the server: through the proxy set in the configuration,
// by the proxy environment variables, or through the proxy the user set for the whole system.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace korvane {

struct ProxyRoute {
    enum class Source {
        environment,  // libcurl's own rules: the proxy environment variables, no_proxy included
        configured,   // the proxy set in updater.json
        system,       // the current user's system proxy
    };
    Source source = Source::environment;
    std::string proxy;     // configured and system: the proxy's URL, credentials included
    std::string no_proxy;  // system: hosts reached directly, as libcurl lists them; may be empty
};

// The route of requests to a URL of `scheme` ("http" or "https"): the configured proxy when there
// is one; otherwise libcurl's own rules when an environment variable that libcurl reads for
// `scheme` names a proxy (http_proxy, https_proxy, all_proxy in either case); otherwise the
// system proxy for `scheme` when the system names one; otherwise libcurl's own rules, which then
// connect directly.
ProxyRoute choose_proxy_route(const std::optional<std::string>& configured,
                              const std::string& scheme);

// The proxy that a system list of proxy servers names for `scheme`, as a URL ("http://" put in
// front of a bare "host:port"): its "scheme=host:port" entry, else an entry without a scheme;
// empty when neither is there. Entries are separated by ";" or blanks.
std::string proxy_for_scheme(const std::string& servers, const std::string& scheme);

// The system bypass list as libcurl's no-proxy list (comma-separated): a plain host or address
// stays; "*.domain" becomes ".domain"; "*" stays; "a.b.*" made of whole numbers becomes the
// address range "a.b.0.0/16". Entries libcurl cannot express ("<local>", other wildcards) are
// left out, so those hosts go through the proxy.
std::string no_proxy_from_bypass(const std::string& bypass);

// A line for the log that says which route the requests take, without the proxy's address.
std::string describe_proxy_route(const ProxyRoute& route);

// Sets the route on a libcurl handle. Returns false when libcurl refuses an option.
bool apply_proxy_route(CURL* handle, const ProxyRoute& route);

}  // namespace korvane
