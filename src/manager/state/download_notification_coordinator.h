#pragma once

#include <QString>

#include <atomic>
#include <memory>

namespace tarvio {

namespace platform {
class DesktopNotifier;
}

// The one place that talks to the desktop's notification service: keeps it in step with the
// user's "showNotifications" setting and posts a notice when a task completes or fails. Every
// operation returns at once and does its work, in call order, on one background queue shared
// by all coordinators. Titles and bodies come from the callers, already localised.
//
// When the notifier has no desktop to talk to (no session bus), every operation returns at once
// without effect; the first notice so dropped is logged, once for a coordinator and its copies.
// The freedesktop service has no authorisation step:
// notices count as allowed. Thread-safe; cheap to copy.
class DownloadNotificationCoordinator {
public:
    explicit DownloadNotificationCoordinator(std::shared_ptr<platform::DesktopNotifier> notifier);

    // Called by the manager at its creation (the stored setting, `userInitiatedToggle` false)
    // and by the setting's setter (the new value; true when it changed). Switching notices off
    // withdraws every notice this application has shown that is still up.
    void refreshAuthorizationIfNeeded(bool showNotifications, bool userInitiatedToggle) const;

    // Posts one notice unless `enabled` (the manager's "showNotifications") is false, in which
    // case nothing happens at all. Failures are logged and dropped; nothing is kept for later.
    void sendNotification(bool enabled, const QString &title, const QString &body) const;

    // The desktop has no per-application notification settings page to open; logs that.
    void openNotificationSettings() const;

private:
    // The notifier, or null when there is no desktop to talk to.
    [[nodiscard]] std::shared_ptr<platform::DesktopNotifier> availableNotifier() const;

    std::shared_ptr<platform::DesktopNotifier> m_notifier;
    // Whether a notice dropped for want of a desktop has been logged; shared by the copies.
    std::shared_ptr<std::atomic<bool>> m_toldNoDesktop;
};

} // namespace tarvio
