#include "platform/single_instance.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

#include <unistd.h>

namespace tarvio::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The most a later launch may send; a longer message is not a launch's arguments.
constexpr qsizetype kMaxMessageBytes = 1 << 20;
// How long a connection may take to send its arguments before it is closed.
constexpr auto kConnectionDeadline = 30s;
// The pause between two tries while the holding copy starts or quits.
constexpr auto kRetryPause = 100ms;

// What is left of `deadline`, in whole milliseconds, at least one (a wait of 0 would not wait).
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<qint64>(left, 1, std::numeric_limits<int>::max()));
}

// The arguments in one message (without its newline); nothing when it is not a JSON array of
// strings.
std::optional<QStringList> argumentsFrom(const QByteArray &message) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(message, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    QStringList arguments;
    for (const QJsonValue &value : document.array()) {
        if (!value.isString())
            return std::nullopt;
        arguments.append(value.toString());
    }
    return arguments;
}

} // namespace

SingleInstance::SingleInstance(QString folder) : m_folder(std::move(folder)) {}

SingleInstance::~SingleInstance() {
    // The sockets of later launches are the server's children and go with it.
    m_server.reset();
    m_lock.reset();
}

QString SingleInstance::lockFilePath() const { return m_folder + QStringLiteral("/instance.lock"); }

bool SingleInstance::isClaimed() const { return m_lock && m_lock->isLocked(); }

QString SingleInstance::serverName(const QString &folder) {
    const QFileInfo info(folder);
    const QString path = info.exists() ? info.canonicalFilePath() : QDir::cleanPath(info.absoluteFilePath());
    const QByteArray hash = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return QStringLiteral("tarvio-%1-%2").arg(QString::number(::getuid()), QString::fromLatin1(hash));
}

SingleInstance::Outcome SingleInstance::claimOrHandOff(const QStringList &arguments,
                                                       std::chrono::milliseconds patience) {
    makePrivateFolder(m_folder);
    const Clock::time_point deadline = Clock::now() + patience;
    for (;;) {
        if (tryClaim()) {
            listen();
            return Outcome::claimed;
        }
        if (m_lock->error() != QLockFile::LockFailedError) {
            logLine(QStringLiteral("[Tarvio] 无法创建锁文件 %1 (错误 %2)，不检查是否已有副本在运行")
                        .arg(lockFilePath(), QString::number(int(m_lock->error()))));
            m_lock.reset();
            return Outcome::unguarded;
        }
        if (tryHandOff(arguments, deadline))
            return Outcome::handedOff;
        if (Clock::now() >= deadline)
            return Outcome::noAnswer;
        std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, deadline - Clock::now()));
    }
}

bool SingleInstance::tryClaim() {
    if (!m_lock) {
        m_lock = std::make_unique<QLockFile>(lockFilePath());
        // Only a lock whose process has gone is stale, however old: a copy may run for weeks.
        m_lock->setStaleLockTime(0);
    }
    return m_lock->tryLock(0);
}

void SingleInstance::listen() {
    const QString name = serverName(m_folder);
    // A socket file that a crashed copy left behind; no live copy of this folder uses the name,
    // since this process holds the folder's lock.
    QLocalServer::removeServer(name);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(name)) {
        logLine(QStringLiteral("[Tarvio] 无法监听本地套接字 %1: %2").arg(name, m_server->errorString()));
        return;
    }
    QLocalServer *server = m_server.get();
    QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
        while (QLocalSocket *socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(kConnectionDeadline, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            auto received = std::make_shared<QByteArray>();
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, server, socket, received] {
                received->append(socket->readAll());
                const qsizetype end = received->indexOf('\n');
                if (end < 0 && received->size() <= kMaxMessageBytes)
                    return;
                QObject::disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr);
                const std::optional<QStringList> arguments =
                    end >= 0 && end <= kMaxMessageBytes ? argumentsFrom(received->left(end)) : std::nullopt;
                if (!arguments) {
                    logLine(QStringLiteral("[Tarvio] 忽略本地套接字上无法识别的消息"));
                    socket->abort();
                    socket->deleteLater();
                    return;
                }
                socket->write("ok\n");
                socket->flush();
                socket->disconnectFromServer();
                m_pending.push_back(*arguments);
                QTimer::singleShot(0, server, [this] { deliverPending(); });
            });
        }
    });
}

void SingleInstance::setReceiver(std::function<void(const QStringList &)> receiver) {
    m_receiver = std::move(receiver);
    if (m_receiver && !m_pending.empty() && m_server)
        QTimer::singleShot(0, m_server.get(), [this] { deliverPending(); });
}

void SingleInstance::deliverPending() {
    while (m_receiver && !m_pending.empty()) {
        const QStringList arguments = m_pending.front();
        m_pending.erase(m_pending.begin());
        // A copy: the receiver may replace itself.
        const auto receiver = m_receiver;
        receiver(arguments);
    }
}

bool SingleInstance::tryHandOff(const QStringList &arguments, Clock::time_point deadline) const {
    QLocalSocket socket;
    socket.connectToServer(serverName(m_folder));
    if (!socket.waitForConnected(remainingMs(deadline)))
        return false;
    socket.write(QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) + '\n');
    while (socket.bytesToWrite() > 0) {
        if (Clock::now() >= deadline || !socket.waitForBytesWritten(remainingMs(deadline)))
            return false;
    }
    QByteArray reply;
    while (!reply.contains('\n')) {
        if (socket.bytesAvailable() == 0 && (Clock::now() >= deadline || !socket.waitForReadyRead(remainingMs(deadline))))
            return false;
        reply += socket.readAll();
    }
    return reply == "ok\n";
}

} // namespace tarvio::platform
