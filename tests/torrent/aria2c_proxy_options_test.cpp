// What aria2 is told of the user's proxy for a plain download.
#include "torrent/aria2c_proxy_options.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using platform::HttpProxy;

TEST(Aria2cProxyOptionsTest, EachProxyKindAsAria2TakesIt) {
    using Options = Aria2cRPCClient::Options;
    const auto options = [](const char *proxy, const char *user, const char *password) {
        return Options{{QStringLiteral("all-proxy"), QString::fromUtf8(proxy)},
                       {QStringLiteral("all-proxy-user"), QString::fromUtf8(user)},
                       {QStringLiteral("all-proxy-passwd"), QString::fromUtf8(password)}};
    };
    const struct {
        const char *name;
        std::optional<HttpProxy> proxy;
        std::optional<Options> expected;
    } cases[] = {
        // Without a proxy the keys are still given, empty: a download added with a proxy goes
        // direct once changed with them.
        {"none", std::nullopt, options("", "", "")},
        {"kind none", HttpProxy{}, options("", "", "")},
        {"http", HttpProxy{HttpProxy::Kind::Http, "proxy.lan", 3128}, options("http://proxy.lan:3128", "", "")},
        {"http with credentials", HttpProxy{HttpProxy::Kind::Http, "10.0.0.2", 8080, "me@home", "p:w@d"},
         options("http://10.0.0.2:8080", "me@home", "p:w@d")},
        {"IPv6 host", HttpProxy{HttpProxy::Kind::Http, "::1", 8080}, options("http://[::1]:8080", "", "")},
        {"socks", HttpProxy{HttpProxy::Kind::Socks5, "127.0.0.1", 1080}, std::nullopt},
        {"socks with credentials", HttpProxy{HttpProxy::Kind::Socks5, "127.0.0.1", 1080, "u", "p"}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(aria2ProxyOptions(c.proxy), c.expected);
    }
}

} // namespace
} // namespace tarvio
