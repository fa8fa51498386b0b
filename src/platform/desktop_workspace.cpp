#include "platform/desktop_workspace.h"

#include "platform/log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>
#include <QUuid>

namespace tarvio::platform {
namespace {

constexpr int kCallTimeoutMs = 3000;

class FreedesktopWorkspace final : public DesktopWorkspace {
public:
    FreedesktopWorkspace(QDBusConnection connection, QString opener)
        : m_connection(std::move(connection)), m_opener(std::move(opener)) {}
    ~FreedesktopWorkspace() override {
        if (!m_ownedConnectionName.isEmpty())
            QDBusConnection::disconnectFromBus(m_ownedConnectionName);
    }

    void setOwnedConnectionName(const QString &name) { m_ownedConnectionName = name; }

    bool revealFile(const QString &filePath) override {
        if (showItems(filePath))
            return true;
        return open(QFileInfo(filePath).absolutePath());
    }

    bool open(const QString &path) override {
        const QString program = m_opener.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("xdg-open")) : m_opener;
        if (program.isEmpty()) {
            logLine(QStringLiteral("[Workspace] xdg-open not found"));
            return false;
        }
        // The path is one argument of its own: no shell sees it.
        if (!QProcess::startDetached(program, {path})) {
            logLine(QStringLiteral("[Workspace] could not start %1").arg(program));
            return false;
        }
        return true;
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
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        logLine(QStringLiteral("[Workspace] no file manager took the file: %1").arg(reply.errorName()));
        return false;
    }

    QDBusConnection m_connection;
    const QString m_opener;
    QString m_ownedConnectionName;
};

} // namespace

std::shared_ptr<DesktopWorkspace> makeFreedesktopWorkspace() {
    return std::make_shared<FreedesktopWorkspace>(QDBusConnection::sessionBus(), QString());
}

std::shared_ptr<DesktopWorkspace> makeFreedesktopWorkspace(const QString &busAddress, const QString &opener) {
    const QString name = QStringLiteral("tarvio-workspace-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto workspace =
        std::make_shared<FreedesktopWorkspace>(QDBusConnection::connectToBus(busAddress, name), opener);
    workspace->setOwnedConnectionName(name);
    return workspace;
}

} // namespace tarvio::platform
