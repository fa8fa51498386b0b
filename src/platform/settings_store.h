#pragma once

#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tarvio::platform {

// The user's settings: typed values kept by key. Booleans, integers, doubles, texts, lists and
// objects are stored as the JSON values they are and read back as such. Thread-safe.
//
// The typed getters return `fallback` when the key is absent or holds a value of another type
// (an integer getter accepts a double with no fractional part; nothing else is converted).
class SettingsStore {
public:
    virtual ~SettingsStore() = default;

    [[nodiscard]] virtual std::optional<QJsonValue> value(const QString &key) const = 0;
    virtual void setValue(const QString &key, const QJsonValue &value) = 0;
    virtual void remove(const QString &key) = 0;
    [[nodiscard]] virtual QStringList keys() const = 0;

    [[nodiscard]] bool contains(const QString &key) const { return value(key).has_value(); }
    [[nodiscard]] bool boolValue(const QString &key, bool fallback = false) const;
    [[nodiscard]] qint64 intValue(const QString &key, qint64 fallback = 0) const;
    [[nodiscard]] double doubleValue(const QString &key, double fallback = 0.0) const;
    [[nodiscard]] QString stringValue(const QString &key, const QString &fallback = {}) const;
    [[nodiscard]] std::optional<QString> optionalString(const QString &key) const;
    [[nodiscard]] QStringList stringList(const QString &key) const;

    // The process-wide store. Until `setShared` installs one it is an in-memory store; the
    // application installs the file store at start, tests install a fresh in-memory store.
    static std::shared_ptr<SettingsStore> shared();
    static void setShared(std::shared_ptr<SettingsStore> store);
};

// Keeps everything in memory; used by tests.
std::shared_ptr<SettingsStore> makeMemorySettingsStore();

// A JSON file (one object, key to value). Loaded once at construction: a missing, unreadable or
// malformed file (also one whose top level is not an object) starts empty and stays as it is
// until the first change. Every change rewrites the file atomically (write to a temporary file,
// then rename), creating the parent folder when needed; the file is readable by its owner only
// (0600). A failed write is logged and the value stays in memory for this session.
std::shared_ptr<SettingsStore> makeJsonFileSettingsStore(const QString &filePath);

// Where the application keeps its settings: $XDG_CONFIG_HOME/Tarvio/settings.json.
QString defaultSettingsFilePath();

} // namespace tarvio::platform
