#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace tarvio {

// The text of `key` in the interface language the user chose (setting "interfaceLanguage":
// "system" or absent follows the system's first preferred language, any Chinese variant giving
// "zh-Hans" and everything else "en"; another value is used as the language code as it stands).
// A key the chosen table lacks is answered from the table of the system's language, then from
// the English table, and finally by the key itself. Never fails; callable from any thread.
// Each table is read from disk at most once per process.
QString L(const QString &key);

namespace Localization {

// Replaces the source of the system's preferred languages (QLocale::system().uiLanguages() by
// default); an empty function restores the default.
void setPreferredLanguagesProviderForTesting(std::function<QStringList()> provider);
// Empties the table cache and the read counter.
void resetForTesting();
// How many times a string table file was opened since the last reset.
int tableReadsForTesting();

} // namespace Localization
} // namespace tarvio
