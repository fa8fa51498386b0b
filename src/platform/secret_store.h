#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace tarvio::platform {

// Secrets kept outside the settings file (the proxy password), by account name. Thread-safe.
// A secret never appears in a log line.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored secret, or nothing when there is none (or the service cannot be reached).
    [[nodiscard]] virtual std::optional<QString> read(const QString &account) = 0;
    // Returns false when the secret could only be kept for this session.
    virtual bool write(const QString &account, const QString &secret) = 0;
    virtual void remove(const QString &account) = 0;

    // The process-wide store. Until `setShared` installs one it is an in-memory store.
    static std::shared_ptr<SecretStore> shared();
    static void setShared(std::shared_ptr<SecretStore> store);
};

std::shared_ptr<SecretStore> makeMemorySecretStore();

// The desktop's Secret Service (QtKeychain) under the service name `service`. Usable from any
// thread, with or without a Qt event loop; every call waits a few seconds at most. When no
// service answers, the secret is kept in memory for this session (never in a file) and the log
// says so once. After a service that did not answer in time it is not asked again this session.
std::shared_ptr<SecretStore> makeKeychainSecretStore(const QString &service);

} // namespace tarvio::platform
