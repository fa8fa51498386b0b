/*
 * Builds the General pane from three cards: appearance, downloads and behaviour. The pop-ups and
 * switches are each tied to one setting by its getter, setter and change signal, while the folder
 * picker and the speed-limit field do their own wiring. Nothing waits for a save step, so the pane
 * can be closed at any moment. Labels are looked up once during construction, so a language picked
 * here reaches them only when the pane is built again.
 */
#include "ui/settings/general_settings_view.h"

#include "manager/download_manager.h"
#include "storage/localization.h"
#include "ui/settings/download_path_picker.h"
#include "ui/settings/settings_card.h"
#include "ui/settings/settings_pop_up.h"
#include "ui/settings/settings_toggle_row.h"

#include <QLineEdit>
#include <QVBoxLayout>

namespace tarvio::ui {
namespace {

QString text(const char *key) { return L(QString::fromLatin1(key)); }

} // namespace

GeneralSettingsView::GeneralSettingsView(DownloadManager &manager, QWidget *parent) : QWidget(parent) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // A local is enough here: the page belongs to this view through its parent, and no later code
    // has to scroll it.
    auto *page = new SettingsPage(this);
    column->addWidget(page);

    // Cards start without a parent and must be handed to the page, or they would neither appear
    // there nor be deleted with it.
    auto *appearance = new SettingsCard;
    // The second string of each pair is the value that gets stored, so it must stay the same in
    // every language; only the first is translated. MainWindow::applyTheme() knows "light" and
    // "dark" and treats other values, "system" included, as following the system.
    m_theme = SettingsPopUp::bound({{text("general.themeSystem"), QStringLiteral("system")},
                                    {text("general.themeLight"), QStringLiteral("light")},
                                    {text("general.themeDark"), QStringLiteral("dark")}},
                                   manager.settings(), &DownloadSettings::appTheme, &DownloadSettings::setAppTheme,
                                   &DownloadSettings::appThemeChanged);
    appearance->addRow(SettingsCard::labelledRow(text("general.theme"), text("general.themeDesc"), m_theme));
    // The language names are written in their own language, whatever the interface language.
    m_language = SettingsPopUp::bound({{text("general.languageSystem"), QStringLiteral("system")},
                                       {QStringLiteral("English"), QStringLiteral("en")},
                                       {QStringLiteral("简体中文"), QStringLiteral("zh-Hans")}},
                                      manager.settings(), &DownloadSettings::interfaceLanguage, &DownloadSettings::setInterfaceLanguage,
                                      &DownloadSettings::interfaceLanguageChanged);
    appearance->addRow(SettingsCard::labelledRow(text("general.language"), text("general.languageDesc"), m_language));
    page->addCard(appearance);

    auto *downloads = new SettingsCard;
    m_pathPicker = new DownloadPathPicker(manager);
    downloads->addRow(m_pathPicker);
    m_speedLimit = new QLineEdit;
    m_speedLimit->setFixedWidth(200);
    m_speedLimit->setPlaceholderText(text("advanced.unlimited"));
    m_speedLimit->setAccessibleName(text("advanced.speedLimit"));
    // Filled before the connections are made. It would not write back in any case, since
    // textEdited reports only typing by the user, not setText().
    m_speedLimit->setText(manager.settings().speedLimit());
    // Every edit is written at once; the manager trims the text and the field shows what it kept.
    connect(m_speedLimit, &QLineEdit::textEdited, &manager.settings(), &DownloadSettings::setSpeedLimit);
    // Runs for changes from elsewhere as well as for the user's own typing. The comparison matters
    // for the latter: setText() moves the cursor to the end, so typing in the middle of "500K"
    // would lose its place after each key if equal text were set again. If the field reads "2M "
    // and the settings hold "2M", the texts differ and the field is replaced. The field is the
    // context object, so the connection ends with it.
    connect(&manager.settings(), &DownloadSettings::speedLimitChanged, m_speedLimit, [this, &manager] {
        if (m_speedLimit->text() != manager.settings().speedLimit())
            m_speedLimit->setText(manager.settings().speedLimit());
    });
    downloads->addRow(SettingsCard::labelledRow(text("advanced.speedLimit"), text("advanced.speedLimitHint"), m_speedLimit));
    page->addCard(downloads);

    auto *behaviour = new SettingsCard;
    // The three switches below are independent: each writes its own setting, and none enables or
    // disables another.
    m_autoStart = SettingsToggleRow::bound(text("general.autoStart"), text("general.autoStartDesc"), manager.settings(),
                                           &DownloadSettings::autoStart, &DownloadSettings::setAutoStart,
                                           &DownloadSettings::autoStartChanged);
    behaviour->addRow(m_autoStart);
    m_notifications = SettingsToggleRow::bound(text("general.showNotifications"), text("general.showNotificationsDesc"),
                                               manager.settings(), &DownloadSettings::showNotifications,
                                               &DownloadSettings::setShowNotifications,
                                               &DownloadSettings::showNotificationsChanged);
    behaviour->addRow(m_notifications);
    m_deleteFiles = SettingsToggleRow::bound(text("general.deleteFilesOnRemove"), text("general.deleteFilesOnRemoveDesc"),
                                             manager.settings(), &DownloadSettings::deleteFilesOnRemove,
                                             &DownloadSettings::setDeleteFilesOnRemove,
                                             &DownloadSettings::deleteFilesOnRemoveChanged);
    behaviour->addRow(m_deleteFiles);
    page->addCard(behaviour);
}

} // namespace tarvio::ui
