#pragma once

#include "storage/localization.h"

#include <QString>
#include <QStringList>

namespace tarvio::ui::test {

// Makes the system's preferred language `language` ("en", "zh-Hans") while it lives, so that
// L() and the dates of the interface follow it (the setting stays "system"); the tables are
// read afresh on both ends.
class ScopedInterfaceLanguage {
public:
    explicit ScopedInterfaceLanguage(const QString &language) {
        Localization::setPreferredLanguagesProviderForTesting([language] { return QStringList{language}; });
        Localization::resetForTesting();
    }
    ~ScopedInterfaceLanguage() {
        Localization::setPreferredLanguagesProviderForTesting({});
        Localization::resetForTesting();
    }
    ScopedInterfaceLanguage(const ScopedInterfaceLanguage &) = delete;
    ScopedInterfaceLanguage &operator=(const ScopedInterfaceLanguage &) = delete;
};

} // namespace tarvio::ui::test
