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
// Reads never wait for the file: a change takes a snapshot of the values under the lock and
// writes it after, and when changes come from several threads at once one may be written
// together with a later one; the file always ends with the latest values.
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
        QJsonObject snapshot;
        quint64 generation = 0;
        {
            std::lock_guard lock(m_mutex);
            // An undefined value cannot be written to JSON; treat it as removal.
            if (value.isUndefined())
                m_values.remove(key);
            else
                m_values.insert(key, value);
            snapshot = m_values;
            generation = ++m_generation;
        }
        save(snapshot, generation);
    }
    void remove(const QString &key) override {
        QJsonObject snapshot;
        quint64 generation = 0;
        {
            std::lock_guard lock(m_mutex);
            if (!m_values.contains(key))
                return;
            m_values.remove(key);
            snapshot = m_values;
            generation = ++m_generation;
        }
        save(snapshot, generation);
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

    // Writes the values as they were after change `generation`. Readers never wait for the file
    // (a large value takes a while to write); writers take turns, and one that finds a later
    // change already written leaves it be, since that holds its own change too.
    void save(const QJsonObject &snapshot, quint64 generation) {
        std::lock_guard lock(m_writeMutex);
        if (generation <= m_written)
            return;
        m_written = generation;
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
        file.write(QJsonDocument(snapshot).toJson(QJsonDocument::Indented));
        if (!file.commit())
            logLine(QStringLiteral("[Settings] 无法写入设置文件 %1: %2").arg(m_filePath, file.errorString()));
    }

    const QString m_filePath;
    mutable std::mutex m_mutex;
    QJsonObject m_values;
    // Counts the changes; guarded by m_mutex.
    quint64 m_generation = 0;
    std::mutex m_writeMutex;
    // The change whose values the file holds; guarded by m_writeMutex.
    quint64 m_written = 0;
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
