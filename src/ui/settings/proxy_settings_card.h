#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;

namespace tarvio {
class DownloadManager;
}

namespace tarvio::ui {

class SettingsPopUp;
class SettingsToggleRow;

// The proxy fields as the user is editing them, before they are validated and saved.
struct ProxyEdit {
    QString type = QStringLiteral("https");
    QString server;
    QString port;
    QString username;
    QString password;
    friend bool operator==(const ProxyEdit &, const ProxyEdit &) = default;
};

// The proxy card of the Advanced pane. The switch writes the manager's useProxy at once; the
// form below it (shown while the proxy is on) edits a copy of the stored proxy settings, which
// validateAndSaveProxy() checks and saves when the pane is left. A copy that does not pass is
// thrown away and switches the proxy off (stored off, so no download uses a refused value nor
// the values the user meant to replace); the form shows the stored values again and the card
// says why under the switch, so the pane stays once for the user to read it. The form also says
// that torrents do not use the proxy, and, once a password could be kept for this run only (no
// Secret Service), that it is lost when the application quits. Main thread only.
class ProxySettingsCard final : public QWidget {
    Q_OBJECT

public:
    // Loads the edit copy from the manager.
    explicit ProxySettingsCard(DownloadManager &manager, QWidget *parent = nullptr);

    // The localised message for an edit that cannot be saved, nothing when it can: the server
    // (spaces and tabs trimmed) must not be empty; the port (trimmed the same way) may be empty
    // or must be a whole decimal number with an optional sign, from 1 to 65535.
    [[nodiscard]] static std::optional<QString> validationError(const ProxyEdit &edit);

    // Copies the stored settings into the edit copy (the message stays as it is).
    void loadProxySettings();
    // With the proxy off: clears the message, saves nothing, true. Otherwise validates the edit:
    // when it passes, clears the message and saves type, trimmed server and port, user name and
    // password (in that order) and gives true, or false when the secret store has just refused
    // to keep the password beyond this run (the note in the form says so; the next call, saving
    // the same, gives true). When it fails, switches the proxy off (stored), reloads the edit
    // from the stored settings, shows the message and gives false; nothing else stored changes.
    bool validateAndSaveProxy();

    [[nodiscard]] ProxyEdit edit() const;
    void setEdit(const ProxyEdit &edit);
    [[nodiscard]] QString validationMessage() const { return m_error; }
    void setValidationMessage(const QString &message);

    [[nodiscard]] SettingsToggleRow *proxySwitchRow() const { return m_switchRow; }
    [[nodiscard]] QWidget *form() const { return m_form; }
    [[nodiscard]] SettingsPopUp *typePopUp() const { return m_type; }
    [[nodiscard]] QLineEdit *serverField() const { return m_server; }
    [[nodiscard]] QLineEdit *portField() const { return m_port; }
    [[nodiscard]] QLineEdit *usernameField() const { return m_username; }
    [[nodiscard]] QLineEdit *passwordField() const { return m_password; }
    [[nodiscard]] QWidget *usernameRow() const { return m_usernameRow; }
    [[nodiscard]] QWidget *passwordRow() const { return m_passwordRow; }
    [[nodiscard]] QWidget *errorRow() const { return m_errorRow; }
    [[nodiscard]] QLabel *passwordNote() const { return m_passwordNote; }
    [[nodiscard]] QLabel *aria2AndTorrentsNote() const { return m_aria2AndTorrentsNote; }
    [[nodiscard]] QLabel *errorLabel() const { return m_errorLabel; }

private:
    void updateVisibility();

    DownloadManager &m_manager;
    SettingsToggleRow *m_switchRow;
    QWidget *m_form;
    SettingsPopUp *m_type;
    QLineEdit *m_server;
    QLineEdit *m_port;
    QLineEdit *m_username;
    QLineEdit *m_password;
    QWidget *m_usernameRow;
    QWidget *m_passwordRow;
    QLabel *m_passwordNote;
    QLabel *m_aria2AndTorrentsNote;
    QWidget *m_errorRow;
    QLabel *m_errorLabel;
    QString m_error;
};

} // namespace tarvio::ui
