#include "platform/secret_store.h"

#include <map>
#include <mutex>

namespace tarvio::platform {
namespace {

class MemorySecretStore : public SecretStore {
public:
    std::optional<QString> read(const QString &account) override {
        std::lock_guard lock(m_mutex);
        const auto it = m_secrets.find(account);
        if (it == m_secrets.end())
            return std::nullopt;
        return it->second;
    }
    bool write(const QString &account, const QString &secret) override {
        std::lock_guard lock(m_mutex);
        m_secrets[account] = secret;
        return true;
    }
    void remove(const QString &account) override {
        std::lock_guard lock(m_mutex);
        m_secrets.erase(account);
    }

private:
    std::mutex m_mutex;
    std::map<QString, QString> m_secrets;
};

std::mutex g_sharedMutex;
std::shared_ptr<SecretStore> g_shared;

} // namespace

std::shared_ptr<SecretStore> SecretStore::shared() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared = makeMemorySecretStore();
    return g_shared;
}

void SecretStore::setShared(std::shared_ptr<SecretStore> store) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(store);
}

std::shared_ptr<SecretStore> makeMemorySecretStore() {
    return std::make_shared<MemorySecretStore>();
}

} // namespace tarvio::platform
