#include "platform/settings_store.h"

#include <QJsonArray>

#include <cmath>
#include <map>
#include <mutex>

namespace tarvio::platform {
namespace {

class MemorySettingsStore : public SettingsStore {
public:
    std::optional<QJsonValue> value(const QString &key) const override {
        std::lock_guard lock(m_mutex);
        const auto it = m_values.find(key);
        if (it == m_values.end())
            return std::nullopt;
        return it->second;
    }
    void setValue(const QString &key, const QJsonValue &value) override {
        std::lock_guard lock(m_mutex);
        m_values[key] = value;
    }
    void remove(const QString &key) override {
        std::lock_guard lock(m_mutex);
        m_values.erase(key);
    }
    QStringList keys() const override {
        std::lock_guard lock(m_mutex);
        QStringList result;
        for (const auto &[key, value] : m_values)
            result.append(key);
        return result;
    }

private:
    mutable std::mutex m_mutex;
    std::map<QString, QJsonValue> m_values;
};

std::mutex g_sharedMutex;
std::shared_ptr<SettingsStore> g_shared;

} // namespace

bool SettingsStore::boolValue(const QString &key, bool fallback) const {
    const auto v = value(key);
    return v && v->isBool() ? v->toBool() : fallback;
}

qint64 SettingsStore::intValue(const QString &key, qint64 fallback) const {
    const auto v = value(key);
    if (!v || !v->isDouble())
        return fallback;
    const double d = v->toDouble();
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e15)
        return fallback;
    return static_cast<qint64>(d);
}

double SettingsStore::doubleValue(const QString &key, double fallback) const {
    const auto v = value(key);
    return v && v->isDouble() ? v->toDouble() : fallback;
}

QString SettingsStore::stringValue(const QString &key, const QString &fallback) const {
    return optionalString(key).value_or(fallback);
}

std::optional<QString> SettingsStore::optionalString(const QString &key) const {
    const auto v = value(key);
    if (!v || !v->isString())
        return std::nullopt;
    return v->toString();
}

QStringList SettingsStore::stringList(const QString &key) const {
    const auto v = value(key);
    QStringList result;
    if (!v || !v->isArray())
        return result;
    for (const QJsonValue &item : v->toArray()) {
        if (item.isString())
            result.append(item.toString());
    }
    return result;
}

std::shared_ptr<SettingsStore> SettingsStore::shared() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared = makeMemorySettingsStore();
    return g_shared;
}

void SettingsStore::setShared(std::shared_ptr<SettingsStore> store) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(store);
}

std::shared_ptr<SettingsStore> makeMemorySettingsStore() {
    return std::make_shared<MemorySettingsStore>();
}

} // namespace tarvio::platform
