#include "platform/settings_store.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>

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

// One JSON object in a file. Every change rewrites the whole file through a QSaveFile, so a
// crash mid-write leaves the previous version; the file is readable by its owner only. A file
// that does not parse is left alone until the first change replaces it.
class JsonFileSettingsStore : public SettingsStore {
public:
    explicit JsonFileSettingsStore(QString filePath) : m_filePath(std::move(filePath)) { load(); }

    std::optional<QJsonValue> value(const QString &key) const override {
        std::lock_guard lock(m_mutex);
        const auto it = m_values.constFind(key);
        if (it == m_values.constEnd())
            return std::nullopt;
        return *it;
    }
    void setValue(const QString &key, const QJsonValue &value) override {
        std::lock_guard lock(m_mutex);
        // An undefined value cannot be written to JSON; treat it as removal.
        if (value.isUndefined())
            m_values.remove(key);
        else
            m_values.insert(key, value);
        save();
    }
    void remove(const QString &key) override {
        std::lock_guard lock(m_mutex);
        if (!m_values.contains(key))
            return;
        m_values.remove(key);
        save();
    }
    QStringList keys() const override {
        std::lock_guard lock(m_mutex);
        return m_values.keys();
    }

private:
    void load() {
        QFile file(m_filePath);
        if (!file.exists())
            return;
        if (!file.open(QIODevice::ReadOnly)) {
            logLine(QStringLiteral("[Settings] 无法读取设置文件 %1: %2").arg(m_filePath, file.errorString()));
            return;
        }
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            logLine(QStringLiteral("[Settings] 设置文件不是 JSON 对象，以空设置启动: %1").arg(m_filePath));
            return;
        }
        m_values = document.object();
    }

    // Called with m_mutex held, so writes reach the file in the order of the changes.
    void save() {
        const QFileInfo info(m_filePath);
        if (!makePrivateFolder(info.absolutePath())) {
            logLine(QStringLiteral("[Settings] 无法创建设置文件夹 %1").arg(info.absolutePath()));
            return;
        }
        QSaveFile file(m_filePath);
        if (!file.open(QIODevice::WriteOnly)) {
            logLine(QStringLiteral("[Settings] 无法写入设置文件 %1: %2").arg(m_filePath, file.errorString()));
            return;
        }
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(QJsonDocument(m_values).toJson(QJsonDocument::Indented));
        if (!file.commit())
            logLine(QStringLiteral("[Settings] 无法写入设置文件 %1: %2").arg(m_filePath, file.errorString()));
    }

    const QString m_filePath;
    mutable std::mutex m_mutex;
    QJsonObject m_values;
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

std::shared_ptr<SettingsStore> makeJsonFileSettingsStore(const QString &filePath) {
    return std::make_shared<JsonFileSettingsStore>(filePath);
}

QString defaultSettingsFilePath() {
    return configHome() + QStringLiteral("/Tarvio/settings.json");
}

} // namespace tarvio::platform
