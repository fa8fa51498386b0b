// Completion and failure notices through a desktop notifier that records what it is asked.
#include "manager/state/download_notification_coordinator.h"
#include "platform/desktop_notifier.h"
#include "platform/log.h"
#include "support/wait.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tarvio {
namespace {

// Recorded texts are kept as std::string: Qt's shared containers handed between threads look
// like races to ThreadSanitizer, which cannot see inside the Qt library.
using Lines = std::vector<std::string>;

bool contains(const Lines &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class FakeNotifier final : public platform::DesktopNotifier {
public:
    explicit FakeNotifier(bool available) : m_available(available) {}

    bool isAvailable() const override { return m_available; }
    std::expected<void, QString> show(const QString &title, const QString &body) override {
        std::lock_guard lock(m_mutex);
        m_shown.push_back((title + QLatin1Char('|') + body).toStdString());
        if (failure && body == failingBody)
            return std::unexpected(*failure);
        return {};
    }
    void withdrawAll() override {
        std::lock_guard lock(m_mutex);
        ++m_withdrawals;
    }

    Lines shown() const {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    int withdrawals() const {
        std::lock_guard lock(m_mutex);
        return m_withdrawals;
    }

    // Set before the first notice: the notice with `failingBody` is refused with `failure`.
    std::optional<QString> failure;
    QString failingBody;

private:
    const bool m_available;
    mutable std::mutex m_mutex;
    Lines m_shown;
    int m_withdrawals = 0;
};

class DownloadNotificationCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setLogSinkForTesting([this](const QString &line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line.toStdString());
        });
    }
    void TearDown() override { platform::setLogSinkForTesting({}); }

    // A coordinator on a notifier of its own.
    std::shared_ptr<FakeNotifier> install(bool available) {
        auto notifier = std::make_shared<FakeNotifier>(available);
        coordinator = DownloadNotificationCoordinator(notifier);
        return notifier;
    }
    Lines lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Sends one more notice and waits until it is shown: notices and refreshes run in call order
    // on one queue, so everything asked before it has then been done.
    bool settled(const FakeNotifier &notifier) {
        const auto markers = [&] {
            const Lines shown = notifier.shown();
            return std::count(shown.begin(), shown.end(), "Download complete|marker.mp4");
        };
        const auto before = markers();
        coordinator.sendNotification(true, QStringLiteral("Download complete"), QStringLiteral("marker.mp4"));
        return test::waitUntil([&] { return markers() == before + 1; });
    }

    DownloadNotificationCoordinator coordinator{nullptr};

private:
    std::mutex m_mutex;
    Lines m_lines;
};

TEST_F(DownloadNotificationCoordinatorTest, SendsEveryNoticeWhileEnabled) {
    const auto notifier = install(true);
    coordinator.sendNotification(false, "Download complete", "off.mp4");
    EXPECT_TRUE(lines().empty()) << "a disabled notice is not even logged";
    coordinator.sendNotification(true, "Download complete", "a.mp4");
    coordinator.sendNotification(true, "Download complete", "a.mp4");

    // Notices run in order on one queue: once both arrived, the disabled one would have too.
    ASSERT_TRUE(test::waitUntil([&] { return notifier->shown().size() == 2; }));
    EXPECT_EQ(notifier->shown(), (Lines{"Download complete|a.mp4", "Download complete|a.mp4"}));
    EXPECT_TRUE(contains(lines(), "[Tarvio] 准备发送通知: title=Download complete body=a.mp4"));
}

TEST_F(DownloadNotificationCoordinatorTest, LogsANoticeTheDesktopRefuses) {
    const auto notifier = install(true);
    notifier->failure = QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown: no daemon");
    notifier->failingBody = QStringLiteral("HTTP 403");
    coordinator.sendNotification(true, "Download failed", "HTTP 403");
    ASSERT_TRUE(settled(*notifier));
    EXPECT_EQ(notifier->shown().front(), "Download failed|HTTP 403");
    EXPECT_TRUE(contains(lines(), "[Tarvio] 通知发送失败: org.freedesktop.DBus.Error.ServiceUnknown: no daemon"));
}

TEST_F(DownloadNotificationCoordinatorTest, SwitchingNoticesOffWithdrawsShownOnes) {
    const auto notifier = install(true);
    coordinator.refreshAuthorizationIfNeeded(true, true);
    ASSERT_TRUE(settled(*notifier));
    EXPECT_EQ(notifier->withdrawals(), 0);
    EXPECT_TRUE(contains(lines(), "[Tarvio] 通知当前授权状态: 2"));

    coordinator.refreshAuthorizationIfNeeded(false, true);
    ASSERT_TRUE(settled(*notifier));
    EXPECT_EQ(notifier->withdrawals(), 1);
    EXPECT_TRUE(contains(lines(), "[Tarvio] 通知已关闭：清理 pending/delivered notifications"));
    EXPECT_TRUE(contains(lines(), "[Tarvio] 通知授权检查: showNotifications=0 userInitiatedToggle=1"));
}

TEST_F(DownloadNotificationCoordinatorTest, DoesNothingWithoutADesktopAndSaysSoOnce) {
    const auto notifier = install(false);
    coordinator.refreshAuthorizationIfNeeded(true, false);
    coordinator.refreshAuthorizationIfNeeded(false, true);
    coordinator.sendNotification(true, "Download complete", "a.mp4");
    const DownloadNotificationCoordinator copy = coordinator;
    copy.sendNotification(true, "Download failed", "c.mp4");
    coordinator.openNotificationSettings();
    const std::string dropped = "[Tarvio] 没有可用的桌面通知服务（无会话总线），通知不会显示: title=Download complete";
    EXPECT_EQ(lines(), Lines{dropped});

    // A notice through a working notifier afterwards proves the queue held nothing for the first.
    const auto working = install(true);
    coordinator.sendNotification(true, "Download complete", "b.mp4");
    ASSERT_TRUE(test::waitUntil([&] { return working->shown().size() == 1; }));
    EXPECT_TRUE(notifier->shown().empty());
    EXPECT_EQ(notifier->withdrawals(), 0);
    for (const std::string &line : lines())
        EXPECT_TRUE(line == dropped || line.find("b.mp4") != std::string::npos ||
                    line.find("发送通知前授权状态") != std::string::npos)
            << line;
}

} // namespace
} // namespace tarvio
