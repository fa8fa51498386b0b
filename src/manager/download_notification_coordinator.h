#pragma once

#include <QString>

// The one place that talks to the desktop's notification service: keeps it in step with the
// user's "showNotifications" setting and posts a notice when a task completes or fails. Stateless;
// every operation returns at once and does its work, in call order, on one background queue of
// its own. Titles and bodies come from the callers, already localised.
//
// Notices go through platform::DesktopNotifier::shared(). When that notifier has no desktop to
// talk to (no session bus), every operation returns at once without effect and without a log
// line. The freedesktop service has no authorisation step: notices count as allowed.
namespace tarvio::DownloadNotificationCoordinator {

// Called by the manager at its creation (the stored setting, `userInitiatedToggle` false) and by
// the setting's setter (the new value; true when it changed). Switching notices off withdraws
// every notice this application has shown that is still up.
void refreshAuthorizationIfNeeded(bool showNotifications, bool userInitiatedToggle);

// Posts one notice unless `enabled` (the manager's "showNotifications") is false, in which case
// nothing happens at all. Failures are logged and dropped; nothing is kept for later.
void sendNotification(bool enabled, const QString &title, const QString &body);

// The desktop has no per-application notification settings page to open; logs that.
void openNotificationSettings();

} // namespace tarvio::DownloadNotificationCoordinator
