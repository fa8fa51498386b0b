#pragma once

#include "platform/http_client.h"

#include <QString>

#include <memory>
#include <optional>

namespace tarvio {

namespace platform {
class SecretStore;
class SettingsStore;
} // namespace platform

// The user's proxy settings turned into the proxy of our HTTP requests. Reads the settings
// store ("useProxy", "proxyType", "proxyServer", "proxyPort", "proxyUsername") and the secret
// store (account "proxyPassword") at every call, so a change applies to the next request (the
// keychain store answers from memory once it has the password). Cheap to copy; safe from any
// thread. Never logs the password.
class ProxyConfig {
public:
    ProxyConfig(std::shared_ptr<platform::SettingsStore> settings, std::shared_ptr<platform::SecretStore> secrets);

    // The proxy to use, or nothing when the switch is off or the settings are incomplete or
    // unusable (empty server, empty port, a port that is not a whole number from 1 to 65535).
    // "proxyType" equal to "socks" (exactly) gives a SOCKS5 proxy, with the user name and the
    // password (which may be empty) when the user name is not empty; any other type gives an
    // HTTP proxy for plain and TLS traffic alike, without credentials.
    [[nodiscard]] std::optional<platform::HttpProxy> proxyDictionary() const;

    // proxyDictionary() as one URL, for a program that takes its proxy so (the extractor's
    // "--proxy"): "socks5://host:port" with "user:password@" (both percent-encoded) before the
    // host when a user name is set, or "http://host:port"; an IPv6 host in brackets. Nothing
    // when no proxy is to be used. The result may hold the password: never log it.
    [[nodiscard]] std::optional<QString> proxyUrl() const;

    // Installs proxyDictionary() on `request`, replacing any earlier proxy (none: direct).
    // Our HTTP client never speaks HTTP/3, so nothing needs switching off for QUIC.
    void apply(platform::HttpRequest &request) const;

    // The port text as a whole: an optional sign and decimal digits, nothing else. Nothing when
    // it does not parse or lies outside 1...65535 (a larger number must not wrap around).
    [[nodiscard]] static std::optional<int> parsePort(const QString &text);

private:
    std::shared_ptr<platform::SettingsStore> m_settings;
    std::shared_ptr<platform::SecretStore> m_secrets;
};

} // namespace tarvio
