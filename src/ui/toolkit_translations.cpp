#include "ui/toolkit_translations.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace tarvio::ui::ToolkitTranslations {

namespace {

// Owned by the application object, so it goes with it.
QPointer<QTranslator> g_installed;

} // namespace

QString folder() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

bool apply(const QLocale &locale) {
    if (g_installed) {
        QCoreApplication::removeTranslator(g_installed);
        delete g_installed.data();
    }
    if (locale.language() == QLocale::English || locale.language() == QLocale::C || !QCoreApplication::instance())
        return false;
    auto *translator = new QTranslator(QCoreApplication::instance());
    // "qt" names the catalogue that pulls in every installed module's translations.
    if (!translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"), folder())) {
        platform::logLine(QStringLiteral("[Tarvio] no toolkit translations for %1 in %2").arg(locale.name(), folder()));
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    g_installed = translator;
    return true;
}

} // namespace tarvio::ui::ToolkitTranslations
