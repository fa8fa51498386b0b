#pragma once

#include "manager/download_manager.h"

#include <QMainWindow>
#include <QPalette>
#include <QPointer>

#include <memory>

class QTimer;

namespace tarvio::ui {

class BlockedCloseFilter;
class DownloadListScreen;
class ThumbnailLoader;

// The main window, titled "Tarvio": the task list screen (rebuilt whenever the theme or the
// interface language changes, so every text and colour is looked up again; an open search
// panel stays open), drops of links
// and text (handed to the manager with the source "drag"), and the clipboard check on
// activation and every three seconds while the application is active. Sized to the screen,
// at most 1200 x 800, which is also its minimum. The address field has the keyboard when the
// window is active and no sheet is up; tooltips show also while the window is inactive.
class MainWindow final : public QMainWindow {
    Q_OBJECT

public:
    static constexpr int kClipboardIntervalMs = 3000;

    explicit MainWindow(DownloadManager &manager, QWidget *parent = nullptr);
    ~MainWindow() override;

    [[nodiscard]] DownloadListScreen *screen() const;
    [[nodiscard]] QWidget *dropOverlay() const { return m_dropOverlay; }
    // The smallest (and initial) size: the screen's, limited to 1200 x 800.
    [[nodiscard]] static QSize recommendedSize();
    // Applies a theme ("light", "dark"; anything else follows the system) to the application.
    static void applyTheme(const QString &theme);
    // The palette of the dark theme, every role set in every colour group.
    [[nodiscard]] static QPalette darkPalette();

    // The text a drop hands over: the first link, else a non-empty text; nothing otherwise.
    [[nodiscard]] static std::optional<QString> droppedText(const QMimeData &mime);
    // Asks the manager to look at the clipboard now; nothing while a sheet, prompt or alert is up
    // (the copied text waits for the first check after it has gone).
    void checkClipboard();
    // How often the clipboard changed since the window was made.
    [[nodiscard]] quint64 clipboardChangeCount() const { return m_clipboardChanges; }
    // The application became active or inactive.
    void onApplicationStateChanged(Qt::ApplicationState state);
    // Builds the menu bar again (after a language change).
    void installMenu();
    // The window's close button while a sheet, prompt or alert is up: each of them is put away as
    // if the user had cancelled it, then the window closes.
    void closeOverSheets();
    // Shows the window in front of the others (restored when minimised) and asks for the
    // keyboard; the window system may only mark it as wanting attention.
    void bringToFront();
    // What a launch of the application was given (a later launch hands its arguments over to
    // this copy): the window comes to the front, and each non-empty argument is taken as if
    // typed into the address field, in order.
    void takeLaunchArguments(const QStringList &arguments);

signals:
    void openSettingsRequested();
    void openAboutRequested();
    void loginWindowRequested(const QString &site, const QString &loginUrl);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void rebuildScreen();
    void setDropTargeted(bool targeted);

    DownloadManager &m_manager;
    // Shared by every list the window builds, so a rebuild fetches nothing again.
    ThumbnailLoader *m_thumbnails;
    QPointer<DownloadListScreen> m_screen;
    QWidget *m_dropOverlay = nullptr;
    QTimer *m_clipboardTimer;
    quint64 m_clipboardChanges = 0;
    QString m_screenIdentity;
    std::unique_ptr<BlockedCloseFilter> m_blockedClose;
    QPointer<QAction> m_quitAction;
};

} // namespace tarvio::ui
