/*
 * Turns the stored proxy settings into a proxy for an HTTP request or into a URL.
 * proxyDictionary() is where the settings are read and checked. proxyUrl() and apply() both start
 * from its result, so they agree on when no proxy is used. No result is kept between calls, and
 * the secret store is asked only for a SOCKS proxy that has a user name.
 */
#include "storage/proxy_config.h"

#include "platform/secret_store.h"
#include "platform/settings_store.h"

#include <QUrl>

namespace tarvio {
namespace {

constexpr int kMaxPort = 65535;

} // namespace

std::optional<int> ProxyConfig::parsePort(const QString &text) {
    qsizetype at = 0;
    bool negative = false;
    if (!text.isEmpty() && (text.front() == QLatin1Char('+') || text.front() == QLatin1Char('-'))) {
        negative = text.front() == QLatin1Char('-');
        at = 1;
    }
    // Stops both an empty text and a lone sign, which have no digit to read.
    if (at == text.size())
        return std::nullopt;
    // Capping at 65536 after each digit keeps the next product at 655369 or less, so no length of
    // text can overflow. "70000" goes 7, 70, 700, 7000, 65536 and is rejected below, while "00080"
    // gives 80.
    qint64 value = 0;
    for (; at < text.size(); ++at) {
        const QChar c = text.at(at);
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        // Leading zeros are fine; anything past the port range is unusable, however long.
        value = std::min<qint64>(value * 10 + (c.unicode() - '0'), kMaxPort + 1);
    }
    if (negative || value < 1 || value > kMaxPort)
        return std::nullopt;
    return int(value);
}

ProxyConfig::ProxyConfig(std::shared_ptr<platform::SettingsStore> settings,
                         std::shared_ptr<platform::SecretStore> secrets)
    : m_settings(std::move(settings)), m_secrets(std::move(secrets)) {}

std::optional<platform::HttpProxy> ProxyConfig::proxyDictionary() const {
    const auto &settings = m_settings;
    if (!settings->boolValue(QStringLiteral("useProxy"), false))
        return std::nullopt;
    const QString type = settings->stringValue(QStringLiteral("proxyType"), QStringLiteral("https"));
    const QString server = settings->stringValue(QStringLiteral("proxyServer"));
    const QString portText = settings->stringValue(QStringLiteral("proxyPort"));
    if (server.isEmpty() || portText.isEmpty())
        return std::nullopt;
    const auto port = parsePort(portText);
    if (!port)
        return std::nullopt;

    platform::HttpProxy proxy;
    proxy.host = server;
    proxy.port = *port;
    if (type == QLatin1String("socks")) {
        proxy.kind = platform::HttpProxy::Kind::Socks5;
        const QString user = settings->stringValue(QStringLiteral("proxyUsername"));
        // The user name alone decides whether credentials are sent; a password that cannot be read
        // becomes an empty one and the proxy is still returned.
        if (!user.isEmpty()) {
            proxy.user = user;
            proxy.password =
                m_secrets->read(QStringLiteral("proxyPassword")).value_or(QString());
        }
        return proxy;
    }
    proxy.kind = platform::HttpProxy::Kind::Http;
    return proxy;
}

std::optional<QString> ProxyConfig::proxyUrl() const {
    const auto proxy = proxyDictionary();
    if (!proxy)
        return std::nullopt;
    QString host = proxy->host;
    // Without brackets the colons of an IPv6 address would run into the one before the port: "::1"
    // with port 1080 becomes "[::1]:1080". A host already in brackets is left as it is.
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    // "socks5" is the SOCKS scheme every version of the extractor reads ("socks5h" is unknown to
    // older ones, which send the host name through the proxy under "socks5" too).
    QString url =
        proxy->kind == platform::HttpProxy::Kind::Socks5 ? QStringLiteral("socks5://") : QStringLiteral("http://");
    // Encoding keeps reserved characters from being taken as separators: user "a@b" with password
    // "p:1" gives "a%40b:p%3A1@".
    if (!proxy->user.isEmpty()) {
        url += QString::fromLatin1(QUrl::toPercentEncoding(proxy->user)) + QLatin1Char(':') +
               QString::fromLatin1(QUrl::toPercentEncoding(proxy->password)) + QLatin1Char('@');
    }
    return url + host + QLatin1Char(':') + QString::number(proxy->port);
}

void ProxyConfig::apply(platform::HttpRequest &request) const {
    request.proxy = proxyDictionary().value_or(platform::HttpProxy{});
}

} // namespace tarvio
