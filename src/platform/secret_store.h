#pragma once

#include <QString>

#include <chrono>
#include <functional>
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

// The desktop's secret service as the keychain store sees it: one blocking call per request,
// each bounded in time. The real one goes through QtKeychain; a test hands in its own.
// Called from any thread, one call at a time per store.
class SecretServiceBackend {
public:
    struct Answer {
        enum class Kind {
            ok,        // done; `secret` holds the secret of a read
            notFound,  // no such item (a read or a removal)
            failed,    // the service refused or is not there (`errorString` says why)
            timedOut,  // no answer in time (a locked keyring waiting on its prompt, a slow service)
        };
        Kind kind = Kind::timedOut;
        QString secret;
        QString errorString;  // never holds the secret
    };

    virtual ~SecretServiceBackend() = default;
    [[nodiscard]] virtual Answer read(const QString &account) = 0;
    [[nodiscard]] virtual Answer write(const QString &account, const QString &secret) = 0;
    [[nodiscard]] virtual Answer remove(const QString &account) = 0;
};

// The desktop's Secret Service (QtKeychain) under the service name `service`. Usable from any
// thread, with or without a Qt event loop; every call waits a few seconds at most.
std::shared_ptr<SecretStore> makeKeychainSecretStore(const QString &service);

// The keychain store over `backend`, the way the one above works:
// - A secret is read from the service once and then served from memory for the session (the
//   proxy password is wanted by every request); an answer "no such item" is kept alike. A
//   write or removal updates that memory.
// - A read that fails or times out is not kept: the service is asked again by a later read,
//   once `retryAfter` has passed (so a hung service costs one wait per interval, not one per
//   request). A write always goes to the service; only when the service does not take it, the
//   secret is kept in memory for this session (never in a file) and the log says so once for
//   each spell of unavailability.
// `now` is the monotonic clock the interval is measured on.
std::shared_ptr<SecretStore>
makeKeychainSecretStore(std::shared_ptr<SecretServiceBackend> backend,
                        std::chrono::milliseconds retryAfter = std::chrono::seconds(30),
                        std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now);

} // namespace tarvio::platform
