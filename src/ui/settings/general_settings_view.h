#pragma once

#include <QWidget>

class QLineEdit;

namespace tarvio {
class DownloadManager;
}

namespace tarvio::ui {

class DownloadPathPicker;
class SettingsPopUp;
class SettingsToggleRow;

// The General tab of the settings window: appearance (theme, interface language), the download
// folder and speed limit, and the switches for automatic start, notifications and deleting
// files on removal. Every control writes the manager's setting as the user changes it (the
// manager stores it) and follows the setting when it changes elsewhere; the pane keeps no
// state. Main thread only.
class GeneralSettingsView final : public QWidget {
    Q_OBJECT

public:
    explicit GeneralSettingsView(DownloadManager &manager, QWidget *parent = nullptr);

    [[nodiscard]] SettingsPopUp *themePopUp() const { return m_theme; }
    [[nodiscard]] SettingsPopUp *languagePopUp() const { return m_language; }
    [[nodiscard]] DownloadPathPicker *pathPicker() const { return m_pathPicker; }
    [[nodiscard]] QLineEdit *speedLimitField() const { return m_speedLimit; }
    [[nodiscard]] SettingsToggleRow *autoStartRow() const { return m_autoStart; }
    [[nodiscard]] SettingsToggleRow *notificationsRow() const { return m_notifications; }
    [[nodiscard]] SettingsToggleRow *deleteFilesRow() const { return m_deleteFiles; }

private:
    SettingsPopUp *m_theme;
    SettingsPopUp *m_language;
    DownloadPathPicker *m_pathPicker;
    QLineEdit *m_speedLimit;
    SettingsToggleRow *m_autoStart;
    SettingsToggleRow *m_notifications;
    SettingsToggleRow *m_deleteFiles;
};

} // namespace tarvio::ui
