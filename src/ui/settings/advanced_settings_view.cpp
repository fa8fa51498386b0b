/*
 * Puts together the Advanced pane from cards of rows and hands each switch the getter, setter and
 * change signal of one setting, so the view holds no values of its own. The proxy card is the
 * exception: its fields are an edit that has to be saved explicitly. Whoever shows the pane
 * therefore calls leave() before closing or replacing it and stays on the pane when it gives
 * false. The site-data manager is not opened here; the button only emits a signal.
 */
#include "ui/settings/advanced_settings_view.h"

#include "manager/download_manager.h"
#include "platform/log.h"
#include "storage/localization.h"
#include "ui/widgets/action_button.h"
#include "ui/settings/proxy_settings_card.h"
#include "ui/settings/settings_card.h"
#include "ui/settings/settings_toggle_row.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tarvio::ui {
namespace {

QString text(const char *key) { return L(QString::fromLatin1(key)); }

} // namespace

AdvancedSettingsView::AdvancedSettingsView(DownloadManager &manager, QWidget *parent) : QWidget(parent) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    m_page = new SettingsPage(this);
    column->addWidget(m_page);

    auto *input = new SettingsCard;
    // Getter, setter and signal must name the same setting. The switches share these function
    // types, so the compiler would accept a mixed-up set.
    m_dragDrop = SettingsToggleRow::bound(text("advanced.dragDrop"), text("advanced.dragDropDesc"), manager.settings(),
                                          &DownloadSettings::enableDragDrop, &DownloadSettings::setEnableDragDrop,
                                          &DownloadSettings::enableDragDropChanged);
    input->addRow(m_dragDrop);
    m_clipboard = SettingsToggleRow::bound(text("advanced.clipboardDetect"), text("advanced.clipboardDetectDesc"), manager.settings(),
                                           &DownloadSettings::enableClipboardDetect, &DownloadSettings::setEnableClipboardDetect,
                                           &DownloadSettings::enableClipboardDetectChanged);
    input->addRow(m_clipboard);
    m_page->addCard(input);

    auto *cookies = new SettingsCard;
    m_siteData = new ActionButton(text("siteData.manage"), QStringLiteral("externaldrive"),
                                  ActionButton::Style::filled(UiStyle::blue()));
    // Using this view as the context ends the connection with it, so the lambda cannot run on a
    // deleted view.
    connect(m_siteData, &QPushButton::clicked, this, [this] {
        platform::logLine(QStringLiteral("[Tarvio] 打开网站数据管理面板"));
        emit openSiteDataRequested();
    });
    cookies->addRow(SettingsCard::labelledRow(text("siteData.title"), text("siteData.desc"), m_siteData));
    m_browserCookie = SettingsToggleRow::bound(text("advanced.enableAutoBrowserCookie"),
                                               text("advanced.enableAutoBrowserCookieDesc"), manager.settings(),
                                               &DownloadSettings::enableAutoBrowserCookie,
                                               &DownloadSettings::setEnableAutoBrowserCookie,
                                               &DownloadSettings::enableAutoBrowserCookieChanged);
    cookies->addRow(m_browserCookie);
    auto *note = new QWidget;
    auto *noteLine = new QHBoxLayout(note);
    noteLine->setContentsMargins(16, 8, 16, 10);
    noteLine->setSpacing(6);
    auto *shield = new QLabel(note);
    // Drawn once at the pixel ratio known during construction; nothing here redraws it if the
    // window later moves to a screen with another scale.
    shield->setPixmap(UiStyle::symbolPixmap(QStringLiteral("lock.shield.fill"), 12, UiStyle::green(), devicePixelRatioF()));
    noteLine->addWidget(shield, 0, Qt::AlignTop);
    QLabel *noteText = UiStyle::label(text("advanced.enableAutoBrowserCookieNotice"), UiStyle::font(11),
                                      UiStyle::secondaryLabel(), note);
    noteText->setWordWrap(true);
    // The stretch gives the notice the rest of the row, and wrapping then adds lines below while
    // the shield stays at the top.
    noteLine->addWidget(noteText, 1);
    cookies->addRow(note);
    m_page->addCard(cookies);

    auto *engines = new SettingsCard;
    // Read once, so the description and the enabled state of the row rest on the same answer; a
    // change in availability shows only when the pane is built again.
    const bool aria2c = manager.settings().aria2cAvailable();
    m_aria2c = SettingsToggleRow::bound(text("advanced.useAria2c"),
                                        aria2c ? text("advanced.useAria2cDesc") : text("advanced.aria2cNotFound"), manager.settings(),
                                        &DownloadSettings::useAria2c, &DownloadSettings::setUseAria2c,
                                        &DownloadSettings::useAria2cChanged);
    // Without aria2c the switch shows the stored value but cannot change it.
    m_aria2c->setEnabled(aria2c);
    engines->addRow(m_aria2c);
    m_page->addCard(engines);

    // Kept as a member because leave() needs it again, both to save the edit and to scroll to it.
    m_proxy = new ProxySettingsCard(manager);
    m_page->addCard(m_proxy);
}

// Switches need no step here, as they have already written their values. Only the proxy edit can
// hold the user back, and destroying the view without this call drops whatever was typed there.
bool AdvancedSettingsView::leave() {
    if (m_proxy->validateAndSaveProxy())
        return true;
    // The card is the last one on the page and may be scrolled out of sight; without this the user
    // would be kept on the pane with no visible reason.
    m_page->ensureVisible(m_proxy);
    return false;
}

} // namespace tarvio::ui
