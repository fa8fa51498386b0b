#include "storage/localization.h"

#include "platform/settings_store.h"
#include "storage/app_resource_bundle.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvio {
namespace {

using StringTable = QHash<QString, QString>;

std::mutex g_cacheMutex;
// Keyed by the language code exactly as requested. Only successful loads are kept, so a
// missing table is looked for again on the next call.
std::map<QString, std::shared_ptr<const StringTable>> g_cache;
std::atomic<int> g_tableReads{0};

std::mutex g_providerMutex;
std::function<QStringList()> g_preferredLanguages;

QStringList preferredLanguages() {
    {
        std::lock_guard lock(g_providerMutex);
        if (g_preferredLanguages)
            return g_preferredLanguages();
    }
    return QLocale::system().uiLanguages();
}

// The table language for a system language: every Chinese variant reads Simplified Chinese.
QString systemLanguageCode() {
    const QStringList languages = preferredLanguages();
    const QString first = languages.isEmpty() ? QStringLiteral("en") : languages.first();
    return first.startsWith(QLatin1String("zh")) ? QStringLiteral("zh-Hans") : QStringLiteral("en");
}

// A table is a JSON object of strings; anything else makes the whole file unreadable.
std::optional<StringTable> readTable(const QString &path) {
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    ++g_tableReads;
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    StringTable table;
    table.reserve(object.size());
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        table.insert(it.key(), it.value().toString());
    }
    return table;
}

std::shared_ptr<const StringTable> findBundle(const QString &code) {
    {
        std::lock_guard lock(g_cacheMutex);
        const auto it = g_cache.find(code);
        if (it != g_cache.end())
            return it->second;
    }
    // A code comes from the settings; it names a folder and must not lead out of the resources.
    if (code.isEmpty() || code.contains(QLatin1Char('/')) || code.startsWith(QLatin1Char('.')))
        return nullptr;
    const QString folder = AppResourceBundle::resourcesFolder();
    for (const QString &candidate : {code, code.toLower()}) {
        auto table = readTable(folder + QLatin1Char('/') + candidate + QStringLiteral(".lproj/Localizable.json"));
        if (!table)
            continue;
        auto shared = std::make_shared<const StringTable>(std::move(*table));
        std::lock_guard lock(g_cacheMutex);
        // Two threads that load the same language at once store equal tables; keep the first.
        return g_cache.try_emplace(code, std::move(shared)).first->second;
    }
    return nullptr;
}

std::optional<QString> lookup(const QString &code, const QString &key) {
    const auto table = findBundle(code);
    if (!table)
        return std::nullopt;
    const auto it = table->constFind(key);
    if (it == table->constEnd())
        return std::nullopt;
    return *it;
}

} // namespace

QString L(const QString &key) {
    const QString setting =
        platform::SettingsStore::shared()->optionalString(QStringLiteral("interfaceLanguage")).value_or(QStringLiteral("system"));
    const QString code = setting == QLatin1String("system") ? systemLanguageCode() : setting;
    if (auto text = lookup(code, key))
        return *text;
    // What the system's own language offers, then the development language, then the key.
    const QString systemCode = systemLanguageCode();
    if (systemCode != code) {
        if (auto text = lookup(systemCode, key))
            return *text;
    }
    if (code != QLatin1String("en") && systemCode != QLatin1String("en")) {
        if (auto text = lookup(QStringLiteral("en"), key))
            return *text;
    }
    return key;
}

namespace Localization {

void setPreferredLanguagesProviderForTesting(std::function<QStringList()> provider) {
    std::lock_guard lock(g_providerMutex);
    g_preferredLanguages = std::move(provider);
}

void resetForTesting() {
    std::lock_guard lock(g_cacheMutex);
    g_cache.clear();
    g_tableReads = 0;
}

int tableReadsForTesting() { return g_tableReads.load(); }

} // namespace Localization
} // namespace tarvio
