#include "storage/proxy_config.h"

#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "support/scripted_secret_service.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using platform::HttpProxy;

// Fresh in-memory settings and secret stores for each test.
class ProxyConfigTest : public ::testing::Test {
protected:
    std::shared_ptr<platform::SettingsStore> settings = platform::makeMemorySettingsStore();
    std::shared_ptr<platform::SecretStore> secrets = platform::makeMemorySecretStore();
    ProxyConfig config{settings, secrets};
};

TEST_F(ProxyConfigTest, SettingsToProxy) {
    struct Case {
        const char *name;
        bool useProxy;
        const char *type;  // nullptr: not stored
        const char *server;
        const char *port;
        const char *user;
        const char *password;  // nullptr: nothing in the secret store
        std::optional<HttpProxy> expected;
    };
    using K = HttpProxy::Kind;
    const Case cases[] = {
        {"switch off", false, "socks", "proxy.lan", "1080", "", nullptr, std::nullopt},
        {"http", true, "https", "proxy.lan", "8080", "", nullptr, HttpProxy{K::Http, "proxy.lan", 8080}},
        {"type absent means http", true, nullptr, "proxy.lan", "8080", "", nullptr,
         HttpProxy{K::Http, "proxy.lan", 8080}},
        {"plus sign", true, "https", "proxy.lan", "+8080", "", nullptr, HttpProxy{K::Http, "proxy.lan", 8080}},
        {"leading zero", true, "https", "proxy.lan", "08080", "", nullptr, HttpProxy{K::Http, "proxy.lan", 8080}},
        {"trailing space", true, "https", "proxy.lan", "8080 ", "", nullptr, std::nullopt},
        {"leading space", true, "https", "proxy.lan", " 8080", "", nullptr, std::nullopt},
        {"zero", true, "https", "proxy.lan", "0", "", nullptr, std::nullopt},
        {"negative", true, "https", "proxy.lan", "-1", "", nullptr, std::nullopt},
        {"sign alone", true, "https", "proxy.lan", "+", "", nullptr, std::nullopt},
        {"above the port range", true, "https", "proxy.lan", "70000", "", nullptr, std::nullopt},
        {"65536 would wrap to 0", true, "https", "proxy.lan", "65536", "", nullptr, std::nullopt},
        {"past 64 bits", true, "https", "proxy.lan", "99999999999999999999999", "", nullptr, std::nullopt},
        {"highest port", true, "https", "proxy.lan", "65535", "", nullptr, HttpProxy{K::Http, "proxy.lan", 65535}},
        {"empty port", true, "https", "proxy.lan", "", "", nullptr, std::nullopt},
        {"empty server", true, "https", "", "8080", "", nullptr, std::nullopt},
        {"server used as stored", true, "https", " proxy.lan", "8080", "", nullptr,
         HttpProxy{K::Http, " proxy.lan", 8080}},
        {"SOCKS in capitals is http", true, "SOCKS", "proxy.lan", "1080", "u", "p",
         HttpProxy{K::Http, "proxy.lan", 1080}},
        {"socks without user", true, "socks", "proxy.lan", "1080", "", nullptr,
         HttpProxy{K::Socks5, "proxy.lan", 1080}},
        {"socks, user, empty password", true, "socks", "proxy.lan", "1080", "me", "",
         HttpProxy{K::Socks5, "proxy.lan", 1080, "me", ""}},
        {"socks, user, no stored password", true, "socks", "proxy.lan", "1080", "me", nullptr,
         HttpProxy{K::Socks5, "proxy.lan", 1080, "me", ""}},
        {"socks, user and password", true, "socks", "proxy.lan", "1080", "me", "pw",
         HttpProxy{K::Socks5, "proxy.lan", 1080, "me", "pw"}},
        {"socks, stored password without user", true, "socks", "proxy.lan", "1080", "", "pw",
         HttpProxy{K::Socks5, "proxy.lan", 1080}},
        {"https with user has no credentials", true, "https", "proxy.lan", "3128", "me", "pw",
         HttpProxy{K::Http, "proxy.lan", 3128}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString &key : settings->keys())
            settings->remove(key);
        secrets->remove("proxyPassword");
        settings->setValue("useProxy", c.useProxy);
        if (c.type)
            settings->setValue("proxyType", QString::fromLatin1(c.type));
        settings->setValue("proxyServer", QString::fromLatin1(c.server));
        settings->setValue("proxyPort", QString::fromLatin1(c.port));
        settings->setValue("proxyUsername", QString::fromLatin1(c.user));
        if (c.password)
            secrets->write("proxyPassword", QString::fromLatin1(c.password));

        EXPECT_EQ(config.proxyDictionary(), c.expected);

        platform::HttpRequest request;
        request.proxy = {K::Http, "stale.lan", 1};
        config.apply(request);
        EXPECT_EQ(request.proxy, c.expected.value_or(HttpProxy{}));
    }
}

// The proxy as one URL for a program: its kind, host and port, and a SOCKS proxy's credentials
// encoded so that no character of them can end the user name or password early.
TEST_F(ProxyConfigTest, ProxyAsOneUrl) {
    const struct {
        const char *name;
        const char *type;
        QString server;
        const char *user;
        QString password;
        std::optional<QString> expected;
    } cases[] = {
        {"none", nullptr, "", "", "", std::nullopt},
        {"http", "https", "proxy.lan", "", "", "http://proxy.lan:3128"},
        {"http ignores a user", "https", "proxy.lan", "me", "pw", "http://proxy.lan:3128"},
        {"socks", "socks", "proxy.lan", "", "", "socks5://proxy.lan:3128"},
        {"socks with credentials", "socks", "10.0.0.2", "me", "pw", "socks5://me:pw@10.0.0.2:3128"},
        {"credentials with separators", "socks", "proxy.lan", "a:b@c", QStringLiteral("p@ss:/w+d %é"),
         "socks5://a%3Ab%40c:p%40ss%3A%2Fw%2Bd%20%25%C3%A9@proxy.lan:3128"},
        {"IPv6 address", "socks", "::1", "", "", "socks5://[::1]:3128"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings->setValue("useProxy", c.type != nullptr);
        settings->setValue("proxyType", QString::fromLatin1(c.type ? c.type : "https"));
        settings->setValue("proxyServer", c.server.isEmpty() ? QStringLiteral("proxy.lan") : c.server);
        settings->setValue("proxyPort", "3128");
        settings->setValue("proxyUsername", QString::fromLatin1(c.user));
        secrets->write("proxyPassword", c.password);
        EXPECT_EQ(config.proxyUrl(), c.expected);
    }
}

TEST_F(ProxyConfigTest, ReadsTheSettingsAfreshOnEveryCall) {
    settings->setValue("useProxy", true);
    settings->setValue("proxyServer", "proxy.lan");
    settings->setValue("proxyPort", "3128");
    ASSERT_TRUE(config.proxyDictionary());
    settings->setValue("useProxy", false);
    EXPECT_FALSE(config.proxyDictionary());
}

// Over the desktop keyring: a keyring still locked at the first request (its unlock prompt
// outlasts the wait) gives the password to a later request once it is unlocked, and the
// password is fetched from the keyring once, not for every request.
TEST(ProxyConfigOverTheKeyring, ThePasswordArrivesAfterAnUnlockAndIsFetchedOnce) {
    using namespace std::chrono_literals;
    auto service = std::make_shared<test::ScriptedSecretService>();
    service->setItem(QStringLiteral("proxyPassword"), QStringLiteral("pw"));
    service->scriptRead(test::ScriptedSecretService::Kind::timedOut);
    test::ManualSteadyClock clock;
    auto settings = platform::makeMemorySettingsStore();
    settings->setValue("useProxy", true);
    settings->setValue("proxyType", "socks");
    settings->setValue("proxyServer", "proxy.lan");
    settings->setValue("proxyPort", "1080");
    settings->setValue("proxyUsername", "me");
    const ProxyConfig config(settings, platform::makeKeychainSecretStore(service, 30s, [&] { return clock.now(); }));

    EXPECT_EQ(config.proxyDictionary(), (HttpProxy{HttpProxy::Kind::Socks5, "proxy.lan", 1080, "me", ""}));
    clock.advance(30s);
    for (int request = 0; request < 100; ++request) {
        platform::HttpRequest http;
        config.apply(http);
        ASSERT_EQ(http.proxy, (HttpProxy{HttpProxy::Kind::Socks5, "proxy.lan", 1080, "me", "pw"})) << request;
    }
    EXPECT_EQ(service->reads(), 2);
}

} // namespace
} // namespace tarvio
