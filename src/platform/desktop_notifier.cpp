/*
 * Sends short notices to the notification service over D-Bus and takes them back on request. The
 * ids that the service answers with go from show() into a bounded queue, and withdrawAll() empties
 * that queue and closes them one by one. The queue has its own mutex, which is not held during a
 * bus call. A second notifier without a desktop refuses every notice and fills the process-wide
 * slot until another is installed. Callers get a shared pointer from that slot, so the notifier
 * they hold outlives a replacement.
 */
#include "platform/desktop_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QUuid>
#include <QVariantMap>

#include <deque>
#include <mutex>

namespace tarvio::platform {
namespace {

// Bounds each bus call by itself; withdrawAll() makes one call per id, so its waits can add up.
constexpr int kCallTimeoutMs = 5000;
// Enough for every notice a user could still see; older ids are forgotten.
constexpr size_t kRememberedIds = 256;

QString notificationsService() { return QStringLiteral("org.freedesktop.Notifications"); }
QString notificationsPath() { return QStringLiteral("/org/freedesktop/Notifications"); }

class NoDesktopNotifier final : public DesktopNotifier {
public:
    bool isAvailable() const override { return false; }
    std::expected<void, QString> show(const QString &, const QString &) override {
        return std::unexpected(QStringLiteral("no desktop notification service"));
    }
    void withdrawAll() override {}
};

class FreedesktopNotifier final : public DesktopNotifier {
public:
    explicit FreedesktopNotifier(QDBusConnection connection) : m_connection(std::move(connection)) {}
    ~FreedesktopNotifier() override {
        // Qt keeps a named connection in its own table until it is disconnected by name, so
        // dropping m_connection alone would leave it open.
        if (!m_ownedConnectionName.isEmpty())
            QDBusConnection::disconnectFromBus(m_ownedConnectionName);
    }

    // Set only for a private connection; for the shared session bus the name stays empty and the
    // destructor leaves that connection alone.
    void setOwnedConnectionName(const QString &name) { m_ownedConnectionName = name; }

    bool isAvailable() const override { return m_connection.isConnected(); }

    std::expected<void, QString> show(const QString &title, const QString &body) override {
        if (!m_connection.isConnected())
            return std::unexpected(QStringLiteral("not connected to the session bus"));
        QDBusMessage call = QDBusMessage::createMethodCall(notificationsService(), notificationsPath(),
                                                           notificationsService(), QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tarvio"));
        // The notification specification wants a byte here, where 1 is normal urgency; a plain int
        // would travel as another D-Bus type.
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(1)));
        // Order and types must match the signature of Notify. The 0 replaces no earlier notice,
        // the empty string names no icon, and -1 leaves the display time to the service.
        call << QStringLiteral("Tarvio") << uint(0) << QString() << title << body << QStringList() << hints
             << int(-1);
        const QDBusMessage reply = m_connection.call(call, QDBus::Block, kCallTimeoutMs);
        // A timeout arrives here too, as an error message that Qt makes itself.
        if (reply.type() == QDBusMessage::ErrorMessage)
            return std::unexpected(reply.errorName() + QStringLiteral(": ") + reply.errorMessage());
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::unexpected(QStringLiteral("no answer from the notification service"));
        bool ok = false;
        const uint id = reply.arguments().first().toUInt(&ok);
        // Without a usable id the notice still counts as shown, but withdrawAll() cannot close it.
        if (ok && id != 0) {
            std::lock_guard lock(m_mutex);
            m_ids.push_back(id);
            // The 257th id pushes out the first.
            if (m_ids.size() > kRememberedIds)
                m_ids.pop_front();
        }
        return {};
    }

    void withdrawAll() override {
        std::deque<uint> ids;
        {
            std::lock_guard lock(m_mutex);
            // Taking the whole queue at once lets show() go on in other threads during the slow
            // calls below; an id added meanwhile waits for the next withdrawAll().
            ids.swap(m_ids);
        }
        if (!m_connection.isConnected())
            return;
        for (const uint id : ids) {
            QDBusMessage call = QDBusMessage::createMethodCall(notificationsService(), notificationsPath(),
                                                               notificationsService(),
                                                               QStringLiteral("CloseNotification"));
            call << id;
            // The reply is dropped, so an error for a notice already closed does not stop the
            // loop.
            m_connection.call(call, QDBus::Block, kCallTimeoutMs);
        }
    }

private:
    QDBusConnection m_connection;
    QString m_ownedConnectionName;
    std::mutex m_mutex;
    std::deque<uint> m_ids;
};

std::mutex &sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference, so the caller must hold sharedMutex() for as long as it uses it.
std::shared_ptr<DesktopNotifier> &sharedSlot() {
    static std::shared_ptr<DesktopNotifier> notifier = std::make_shared<NoDesktopNotifier>();
    return notifier;
}

} // namespace

std::shared_ptr<DesktopNotifier> makeNoDesktopNotifier() { return std::make_shared<NoDesktopNotifier>(); }

std::shared_ptr<DesktopNotifier> DesktopNotifier::shared() {
    std::lock_guard lock(sharedMutex());
    return sharedSlot();
}

void DesktopNotifier::setShared(std::shared_ptr<DesktopNotifier> notifier) {
    std::lock_guard lock(sharedMutex());
    // Null installs the refusing notifier, so shared() has an object to return.
    sharedSlot() = notifier ? std::move(notifier) : std::make_shared<NoDesktopNotifier>();
}

std::shared_ptr<DesktopNotifier> makeFreedesktopNotifier() {
    return std::make_shared<FreedesktopNotifier>(QDBusConnection::sessionBus());
}

std::shared_ptr<DesktopNotifier> makeFreedesktopNotifier(const QString &busAddress) {
    // connectToBus() returns the existing connection for a name already in use; a fresh name keeps
    // the destructor from closing another notifier's connection.
    const QString name = QStringLiteral("tarvio-notifier-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    auto notifier = std::make_shared<FreedesktopNotifier>(QDBusConnection::connectToBus(busAddress, name));
    notifier->setOwnedConnectionName(name);
    return notifier;
}

} // namespace tarvio::platform
