#pragma once

#include <QString>

#include <expected>
#include <memory>

namespace tarvio::platform {

// Shows short notices on the user's desktop. Implementations are thread-safe; show() and
// withdrawAll() may block for a moment (a D-Bus round trip), so call them off the main thread.
class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;

    // False when no notification service can be reached at all (no session bus); callers then
    // skip notices quietly.
    [[nodiscard]] virtual bool isAvailable() const = 0;
    // Shows one notice with the desktop's default sound. Every notice is new: none replaces
    // another. The error text says why the service did not take it.
    [[nodiscard]] virtual std::expected<void, QString> show(const QString &title, const QString &body) = 0;
    // Withdraws the notices this notifier has shown that are still on screen or in the
    // desktop's list. Failures are ignored.
    virtual void withdrawAll() = 0;

    // The process-wide notifier. Until `setShared` installs one it is a notifier without a
    // desktop (isAvailable() false); the application installs the freedesktop one at start.
    static std::shared_ptr<DesktopNotifier> shared();
    static void setShared(std::shared_ptr<DesktopNotifier> notifier);
};

// A notifier for a session without a desktop: isAvailable() false, every notice refused.
std::shared_ptr<DesktopNotifier> makeNoDesktopNotifier();

// org.freedesktop.Notifications on the session bus, as application "Tarvio". Remembers the ids
// of the last notices it showed, for withdrawAll(). Each call waits at most a few seconds.
std::shared_ptr<DesktopNotifier> makeFreedesktopNotifier();
// The same on the bus at `busAddress` (a D-Bus address such as "unix:path=/tmp/bus").
std::shared_ptr<DesktopNotifier> makeFreedesktopNotifier(const QString &busAddress);

} // namespace tarvio::platform
