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
// neither saved nor thrown away: the card keeps it, shows why it failed next to the fields and
// leaves the proxy switch as the user set it, so leaving the pane can be refused until the user
// fixes the fields or turns the proxy off. Main thread only.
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
    // password (in that order) and gives true; when it fails, shows the message, keeps the
    // edit, focuses the field at fault and gives false (nothing stored changes).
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
    QWidget *m_errorRow;
    QLabel *m_errorLabel;
    QString m_error;
};

} // namespace tarvio::ui
