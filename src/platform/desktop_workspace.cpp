/*
 * Shows files in a file manager over D-Bus and opens paths by running an opener program. Revealing
 * tries the bus first and falls back to opening the file's folder, so both requests can end in the
 * same child process. The opener gets a limited time to fail: an exit within it is judged by its
 * status, and a longer run counts as success. A child still running then is handed to the global
 * pool, which waits for its end.
 */
#include "platform/desktop_workspace.h"

#include "platform/child_process.h"
#include "platform/dispatch.h"
#include "platform/log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <QUuid>

namespace tarvio::platform {
namespace {

// Limits how long revealFile() waits for a file manager before it turns to the opener.
constexpr int kCallTimeoutMs = 3000;

class FreedesktopWorkspace final : public DesktopWorkspace {
public:
    FreedesktopWorkspace(QDBusConnection connection, QString opener, std::chrono::milliseconds verdictTime)
        : m_connection(std::move(connection)), m_opener(std::move(opener)), m_verdictTime(verdictTime) {}
    ~FreedesktopWorkspace() override {
        if (!m_ownedConnectionName.isEmpty())
            QDBusConnection::disconnectFromBus(m_ownedConnectionName);
    }

    // Left unset for the shared session bus, which the destructor then does not disconnect.
    void setOwnedConnectionName(const QString &name) { m_ownedConnectionName = name; }

    // A timeout on the bus counts as a refusal too. For /data/out/a.txt the fallback opens
    // /data/out, so the file is not selected there.
    WorkspaceResult revealFile(const QString &filePath) override {
        if (showItems(filePath))
            return WorkspaceResult::done;
        return open(QFileInfo(filePath).absolutePath());
    }

    WorkspaceResult open(const QString &path) override {
        // The search runs on each call when no opener was given, so an xdg-open installed later is
        // found without a restart.
        const QString program = m_opener.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("xdg-open")) : m_opener;
        if (program.isEmpty()) {
            logLine(QStringLiteral("[Workspace] xdg-open not found"));
            return WorkspaceResult::noOpener;
        }
        // The path is one argument of its own: no shell sees it.
        auto child = std::make_shared<ChildProcess>(program, QStringList{path});
        // Nothing here reads the opener's output, so both channels are discarded.
        child->setOutputToNull(ChildProcess::Channel::Stdout);
        child->setOutputToNull(ChildProcess::Channel::Stderr);
        // An opener that cannot be started gives the same result as a missing one.
        if (const auto started = child->start(); !started) {
            logLine(QStringLiteral("[Workspace] could not start %1: %2").arg(program, started.error()));
            return WorkspaceResult::noOpener;
        }
        // With 5 seconds, an opener that exits with 3 after one second goes on to the status
        // check, while one still running at 5 seconds gives done. The job's copy of the shared
        // pointer keeps the child object alive after this call returns.
        if (!child->waitForExit(m_verdictTime)) {
            // The opener runs the program it found in the foreground: the path is open. The
            // child is waited for (never killed) until it ends, wherever that leaves us.
            dispatchGlobal([child] { child->waitForExit(); });
            return WorkspaceResult::done;
        }
        const ProcessExitStatus status = child->exitStatus();
        if (status.succeeded())
            return WorkspaceResult::done;
        // xdg-open: 3 for no program that takes the path, 4 for one that failed, 2 for a path
        // that is not there.
        logLine(QStringLiteral("[Workspace] %1 could not open the path (status %2)").arg(program).arg(status.code()));
        return WorkspaceResult::nothingOpens;
    }

private:
    bool showItems(const QString &filePath) {
        if (!m_connection.isConnected())
            return false;
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(filePath).toString(QUrl::FullyEncoded)} << QString();
        const QDBusMessage reply = m_connection.call(call, QDBus::Block, kCallTimeoutMs);
        // Any reply that is not an error means success, as ShowItems returns no value to check.
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        logLine(QStringLiteral("[Workspace] no file manager took the file: %1").arg(reply.errorName()));
        return false;
    }

    // These fields stay as they are once the factory has returned the object, so concurrent calls
    // need no mutex here.
    QDBusConnection m_connection;
    const QString m_opener;
    const std::chrono::milliseconds m_verdictTime;
    QString m_ownedConnectionName;
};

} // namespace

std::shared_ptr<DesktopWorkspace> makeFreedesktopWorkspace() {
    // The empty opener selects the search for xdg-open in open().
    return std::make_shared<FreedesktopWorkspace>(QDBusConnection::sessionBus(), QString(), kOpenerVerdictTime);
}

std::shared_ptr<DesktopWorkspace> makeFreedesktopWorkspace(const QString &busAddress, const QString &opener,
                                                           std::chrono::milliseconds verdictTime) {
    // A name of its own gives each workspace a separate connection, which its destructor can close
    // without cutting off another user of the same bus.
    const QString name = QStringLiteral("tarvio-workspace-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto workspace =
        std::make_shared<FreedesktopWorkspace>(QDBusConnection::connectToBus(busAddress, name), opener, verdictTime);
    workspace->setOwnedConnectionName(name);
    return workspace;
}

} // namespace tarvio::platform
