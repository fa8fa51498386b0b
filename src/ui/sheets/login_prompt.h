#pragma once

#include "manager/download_manager.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace tarvio::ui {

// Asked before parsing a page of a site that wants a signed-in session: cancel, skip the login
// and parse, or open the site's login window (loginRequested) and parse afterwards.
class LoginPrompt final : public QWidget {
    Q_OBJECT

public:
    explicit LoginPrompt(DownloadManager &manager, QWidget *parent = nullptr);

    [[nodiscard]] QLabel *inputLabel() const { return m_input; }
    [[nodiscard]] QPushButton *cancelButton() const { return m_cancel; }
    [[nodiscard]] QPushButton *skipButton() const { return m_skip; }
    [[nodiscard]] QPushButton *loginButton() const { return m_login; }

signals:
    // The prompt is already hidden; the receiver opens the login window for `site` at
    // `loginUrl` and lets the manager parse once a session exists.
    void loginRequested(const QString &site, const QString &loginUrl);

private:
    void refresh();

    DownloadManager &m_manager;
    QLabel *m_input;
    QPushButton *m_cancel;
    QPushButton *m_skip;
    QPushButton *m_login;
};

} // namespace tarvio::ui
