#pragma once

#include "platform/http_client.h"

#include <QString>

#include <optional>

namespace tarvio {

// The user's proxy settings turned into the proxy of our HTTP requests. Keeps no state: every
// call reads the settings store ("useProxy", "proxyType", "proxyServer", "proxyPort",
// "proxyUsername") and the secret store (account "proxyPassword") afresh, so a change applies to
// the next request. Safe from any thread. Never logs the password.
class ProxyConfig {
public:
    ProxyConfig() = delete;

    // The proxy to use, or nothing when the switch is off or the settings are incomplete or
    // unusable (empty server, empty port, a port that is not a whole number from 1 to 65535).
    // "proxyType" equal to "socks" (exactly) gives a SOCKS5 proxy, with the user name and the
    // password (which may be empty) when the user name is not empty; any other type gives an
    // HTTP proxy for plain and TLS traffic alike, without credentials.
    [[nodiscard]] static std::optional<platform::HttpProxy> proxyDictionary();

    // Installs proxyDictionary() on `request`, replacing any earlier proxy (none: direct).
    // Our HTTP client never speaks HTTP/3, so nothing needs switching off for QUIC.
    static void apply(platform::HttpRequest &request);

    // The port text as a whole: an optional sign and decimal digits, nothing else. Nothing when
    // it does not parse or lies outside 1...65535 (a larger number must not wrap around).
    [[nodiscard]] static std::optional<int> parsePort(const QString &text);
};

} // namespace tarvio
