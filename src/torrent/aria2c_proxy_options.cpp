/*
 * Maps the proxy setting to aria2's three proxy options: they start out empty, and a proxy of
 * Kind::Http then overwrites them, since insert() replaces a key's value.
 */
#include "torrent/aria2c_proxy_options.h"

namespace tarvio {

std::optional<Aria2cRPCClient::Options> aria2ProxyOptions(const std::optional<platform::HttpProxy> &proxy) {
    using Kind = platform::HttpProxy::Kind;
    Aria2cRPCClient::Options options;
    options.insert(QStringLiteral("all-proxy"), QString());
    options.insert(QStringLiteral("all-proxy-user"), QString());
    options.insert(QStringLiteral("all-proxy-passwd"), QString());
    if (!proxy || proxy->kind == Kind::None)
        return options;
    if (proxy->kind != Kind::Http)
        return std::nullopt;
    QString host = proxy->host;
    if (host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    options.insert(QStringLiteral("all-proxy"),
                   QStringLiteral("http://") + host + QLatin1Char(':') + QString::number(proxy->port));
    // Apart from the address, so that no character of them needs escaping.
    if (!proxy->user.isEmpty()) {
        options.insert(QStringLiteral("all-proxy-user"), proxy->user);
        options.insert(QStringLiteral("all-proxy-passwd"), proxy->password);
    }
    return options;
}

} // namespace tarvio
