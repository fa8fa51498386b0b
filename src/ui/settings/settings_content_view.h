#pragma once

#include "ui/settings/proxy_settings_card.h"

#include <QWidget>

#include <optional>

class QAbstractButton;
class QButtonGroup;

namespace tarvio {
class DownloadManager;
}

namespace tarvio::ui {

class AboutView;
class AdvancedSettingsView;
class GeneralSettingsView;
class MediaSettingsView;

// The content of the settings window: a segmented row of four tabs (General, Media, Advanced,
// About) above the pane of the selected tab, 715 wide. A pane is made anew each time its tab is
// chosen. Leaving the Advanced pane (another tab, or closing the window that holds this view)
// saves its proxy edit; an edit that cannot be saved keeps the pane, and the window, on screen
// with the reason shown, so nothing the user typed is lost or turned off unseen. A change of
// theme or interface language builds the tabs and the pane again (every text looked up anew)
// with the same tab selected; an unsaved proxy edit is carried over. Main thread only.
class SettingsContentView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kTabCount = 4;

    explicit SettingsContentView(DownloadManager &manager, QWidget *parent = nullptr);
    ~SettingsContentView() override;

    [[nodiscard]] int selectedTab() const { return m_selectedTab; }
    // Shows the pane of `tab` (0 General, 1 Media, 2 Advanced, anything else About). False, and
    // nothing changes, when the Advanced pane is shown and its proxy edit cannot be saved.
    bool selectTab(int tab);
    // Runs the leave step of the pane on screen; false when it must stay.
    bool leaveCurrentPane();

    [[nodiscard]] QWidget *currentPane() const { return m_pane; }
    [[nodiscard]] GeneralSettingsView *generalPane() const;
    [[nodiscard]] MediaSettingsView *mediaPane() const;
    [[nodiscard]] AdvancedSettingsView *advancedPane() const;
    [[nodiscard]] AboutView *aboutPane() const;
    // The tab buttons, in order.
    [[nodiscard]] QList<QAbstractButton *> tabButtons() const;

signals:
    void openSiteDataRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Builds the tab bar and the selected pane from scratch.
    void rebuild();
    void showPane(int tab);
    [[nodiscard]] QString identity() const;

    DownloadManager &m_manager;
    int m_selectedTab = 0;
    QString m_identity;
    QWidget *m_body = nullptr;
    QButtonGroup *m_tabs = nullptr;
    QWidget *m_paneArea = nullptr;
    QWidget *m_pane = nullptr;
    QWidget *m_watchedWindow = nullptr;
    // The window is closing and the pane has already been left.
    bool m_closed = false;
    // The application quits: the window closes even with a proxy edit that does not validate
    // (the stored proxy settings stay as they were).
    bool m_applicationQuits = false;
};

} // namespace tarvio::ui
