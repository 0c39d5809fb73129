// The choice of proxy: the system's proxy list and bypass list in libcurl's terms, and the order
// of the configured proxy, the environment and the system.
#include "transport/proxy_route.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace korvane {
namespace {

// Checks how an HTTP proxy is chosen, in two parts. String tables first cover how the system's
// proxy list and bypass list turn into libcurl's forms; an entry for the scheme beats a general
// one, so `general:3128;https=secure:443` gives the general proxy for http only. The route test
// then changes real environment variables, so it works behind a guard object that clears them
// first and restores them afterwards.
TEST(ProxyRouteTest, ProxyForSchemeTable) {
    struct Case {
        const char* servers;
        const char* scheme;
        const char* proxy;
    } cases[] = {
        {"proxy.corp:8080", "http", "http://proxy.corp:8080"},
        {"proxy.corp:8080", "https", "http://proxy.corp:8080"},
        {"http=web:80;https=secure:443", "https", "http://secure:443"},
        {"http=web:80;https=secure:443", "http", "http://web:80"},
        {"HTTPS=secure:443 ftp=f:21", "https", "http://secure:443"},
        {"ftp=f:21;socks=s:1080", "http", ""},
        {"general:3128;https=secure:443", "https", "http://secure:443"},
        {"general:3128;https=secure:443", "http", "http://general:3128"},
        {"http://already:1", "http", "http://already:1"},
        {"", "http", ""},
        {"https=", "https", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(proxy_for_scheme(c.servers, c.scheme), c.proxy) << c.servers << " " << c.scheme;
    }
}

// A trailing `.*` becomes a network whose prefix has 8 bits for each number before it: `10.*`
// gives /8, `192.168.*` /16 and `172.16.5.*` /24. A leading `*.` keeps its dot as a domain suffix,
// and a lone `*` stays. Patterns with no such form, like `a*.b` or `300.*`, are dropped, as is
// `<local>`.
TEST(ProxyRouteTest, BypassListTable) {
    struct Case {
        const char* bypass;
        const char* no_proxy;
    } cases[] = {
        {"", ""},
        {"<local>", ""},
        {"intranet.corp;<local>", "intranet.corp"},
        {"*.corp.example; 10.*;192.168.*", ".corp.example,10.0.0.0/8,192.168.0.0/16"},
        {"172.16.5.*", "172.16.5.0/24"},
        {"*", "*"},
        {"*corp*;a*.b;1.2.3.4.*;300.*", ""},
        {"127.0.0.1 localhost", "127.0.0.1,localhost"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(no_proxy_from_bypass(c.bypass), c.no_proxy) << c.bypass;
    }
}

#ifndef _WIN32
// The environment's proxy variables, cleared for a test and put back afterwards.
class ProxyEnvironment {
  public:
    ProxyEnvironment() {
        for (const char* name : kNames) {
            // The value is copied before unsetenv, which may invalidate getenv's pointer. An unset
            // variable leaves its slot empty, so the destructor can tell it from one set to an
            // empty string.
            if (const char* value = std::getenv(name)) saved_[index(name)] = value;
            ::unsetenv(name);
        }
    }
    ~ProxyEnvironment() {
        for (const char* name : kNames) {
            if (saved_[index(name)]) {
                ::setenv(name, saved_[index(name)]->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }

  private:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
    static std::size_t index(const char* name) {
        for (std::size_t i = 0; i < std::size(kNames); ++i) {
            if (std::string(kNames[i]) == name) return i;
        }
        return 0;
    }
    std::optional<std::string> saved_[std::size(kNames)];
};

TEST(ProxyRouteTest, ConfiguredProxyWinsOverTheEnvironment) {
    // Declared first so that its destructor also undoes the setenv below, even if a check fails.
    ProxyEnvironment clean;
    EXPECT_EQ(choose_proxy_route(std::nullopt, "http").source, ProxyRoute::Source::environment);
    ::setenv("http_proxy", "http://from-environment:1", 1);
    const ProxyRoute configured = choose_proxy_route("http://user:pw@configured:2", "http");
    EXPECT_EQ(configured.source, ProxyRoute::Source::configured);
    EXPECT_EQ(configured.proxy, "http://user:pw@configured:2");
    // An empty configured proxy counts as none, so the environment is used just as for nullopt.
    EXPECT_EQ(choose_proxy_route(std::string(), "http").source, ProxyRoute::Source::environment);
    // The route's description never carries the address or its credentials.
    EXPECT_EQ(describe_proxy_route(configured).find("pw"), std::string::npos);
}
#endif

}  // namespace
}  // namespace korvane
