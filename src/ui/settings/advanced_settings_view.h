#pragma once

#include <QWidget>

namespace tarvio {
class DownloadManager;
}

namespace tarvio::ui {

class ActionButton;
class ProxySettingsCard;
class SettingsPage;
class SettingsToggleRow;

// The Advanced tab of the settings window: drag and drop and clipboard detection, the site-data
// manager and browser cookies, aria2c, and the proxy card. The switches write the manager's
// settings at once and follow them; the proxy card edits a copy that leave() validates and
// saves. The aria2c row is disabled (showing the stored value) when aria2c was not found at
// start. Main thread only.
class AdvancedSettingsView final : public QWidget {
    Q_OBJECT

public:
    // Loads the proxy fields from the manager (the pane is made each time it is shown).
    explicit AdvancedSettingsView(DownloadManager &manager, QWidget *parent = nullptr);

    // The leave step: validates and saves the proxy edit. False when the card has just
    // something to say (an edit refused, which switched the proxy off; a password kept for this
    // run only): the pane should stay on screen once for it to be read.
    bool leave();

    [[nodiscard]] SettingsToggleRow *dragDropRow() const { return m_dragDrop; }
    [[nodiscard]] SettingsToggleRow *clipboardRow() const { return m_clipboard; }
    [[nodiscard]] SettingsToggleRow *browserCookieRow() const { return m_browserCookie; }
    [[nodiscard]] SettingsToggleRow *aria2cRow() const { return m_aria2c; }
    [[nodiscard]] ActionButton *siteDataButton() const { return m_siteData; }
    [[nodiscard]] ProxySettingsCard *proxyCard() const { return m_proxy; }

signals:
    // The user asked for the site-data manager.
    void openSiteDataRequested();

private:
    SettingsPage *m_page;
    SettingsToggleRow *m_dragDrop;
    SettingsToggleRow *m_clipboard;
    SettingsToggleRow *m_browserCookie;
    SettingsToggleRow *m_aria2c;
    ActionButton *m_siteData;
    ProxySettingsCard *m_proxy;
};

} // namespace tarvio::ui
