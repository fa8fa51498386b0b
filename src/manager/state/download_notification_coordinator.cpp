/*
 * Shows desktop notices and withdraws them on one serial background queue, so callers do not wait
 * for the notification service to answer. Each public operation first asks availableNotifier() on
 * the caller's thread and queues nothing when it yields null. A queued closure holds its own share
 * of the notifier and nothing of the coordinator, so work already queued stays valid after the
 * coordinator is gone.
 */
#include "manager/state/download_notification_coordinator.h"

#include "platform/desktop_notifier.h"
#include "platform/dispatch.h"
#include "platform/log.h"

namespace tarvio {
namespace {

using platform::logLine;

// The freedesktop service has no authorisation step; report the state it amounts to in the
// numbering the log lines use (0 not determined, 1 denied, 2 authorised).
constexpr int kAuthorizedStatus = 2;

// Never destroyed: a D-Bus call may still be running when the process exits.
platform::SerialQueue &queue() {
    static auto *instance = new platform::SerialQueue(QStringLiteral("com.tarvio.notifications"));
    return *instance;
}

void deliverNotification(platform::DesktopNotifier &notifier, const QString &title, const QString &body) {
    // `shown` carries the service's error text when the notice could not be posted; it is logged
    // here, on the queue, because the caller has long since returned.
    if (const auto shown = notifier.show(title, body); !shown)
        logLine(QStringLiteral("[Tarvio] 通知发送失败: %1").arg(shown.error()));
}

} // namespace

DownloadNotificationCoordinator::DownloadNotificationCoordinator(std::shared_ptr<platform::DesktopNotifier> notifier)
    : m_notifier(std::move(notifier)), m_toldNoDesktop(std::make_shared<std::atomic<bool>>(false)) {}

std::shared_ptr<platform::DesktopNotifier> DownloadNotificationCoordinator::availableNotifier() const {
    if (!m_notifier || !m_notifier->isAvailable())
        return nullptr;
    return m_notifier;
}

void DownloadNotificationCoordinator::refreshAuthorizationIfNeeded(bool showNotifications,
                                                                   bool userInitiatedToggle) const {
    auto notifier = availableNotifier();
    if (!notifier)
        return;
    logLine(QStringLiteral("[Tarvio] 通知授权检查: showNotifications=%1 userInitiatedToggle=%2")
                .arg(showNotifications ? 1 : 0)
                .arg(userInitiatedToggle ? 1 : 0));
    if (!showNotifications) {
        // Being queued, the withdrawal runs after notices sent before the switch, so those are
        // taken down too instead of appearing later.
        queue().async([notifier] {
            notifier->withdrawAll();
            logLine(QStringLiteral("[Tarvio] 通知已关闭：清理 pending/delivered notifications"));
        });
        return;
    }
    queue().async([] { logLine(QStringLiteral("[Tarvio] 通知当前授权状态: %1").arg(kAuthorizedStatus)); });
}

void DownloadNotificationCoordinator::sendNotification(bool enabled, const QString &title,
                                                       const QString &body) const {
    // Tested before the desktop is looked for, so a notice the user has switched off does not use
    // up the single log line below.
    if (!enabled)
        return;
    auto notifier = availableNotifier();
    if (!notifier) {
        // exchange() sets the flag and returns its former value in one step: when two threads drop
        // a notice at once, just one of them logs it.
        if (!m_toldNoDesktop->exchange(true))
            logLine(QStringLiteral("[Tarvio] 没有可用的桌面通知服务（无会话总线），通知不会显示: title=%1").arg(title));
        return;
    }
    logLine(QStringLiteral("[Tarvio] 准备发送通知: title=%1 body=%2").arg(title, body));
    queue().async([notifier, title, body] {
        logLine(QStringLiteral("[Tarvio] 发送通知前授权状态: %1").arg(kAuthorizedStatus));
        deliverNotification(*notifier, title, body);
    });
}

void DownloadNotificationCoordinator::openNotificationSettings() const {
    if (!availableNotifier())
        return;
    logLine(QStringLiteral("[Tarvio] 打开系统通知设置失败"));
}

} // namespace tarvio
