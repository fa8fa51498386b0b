#pragma once

#include <QLocale>
#include <QString>

namespace tarvio::ui::ToolkitTranslations {

// Puts the toolkit's own texts (the titles and buttons of its file dialogs, the context menus of
// its text fields) into the interface language: the toolkit's translations for `locale`, read
// from where the toolkit installs them (QLibraryInfo::TranslationsPath), replace the ones an
// earlier call installed. An English locale, a language without installed translations or an
// unreadable file leave the toolkit's English texts and answer false. Main thread only; the
// translations stay installed until the next call or the end of the application object.
bool apply(const QLocale &locale);

// The folder the toolkit's translations are read from.
[[nodiscard]] QString folder();

} // namespace tarvio::ui::ToolkitTranslations
