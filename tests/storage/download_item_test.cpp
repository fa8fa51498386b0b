/*
 * Checks the helpers of a download record against fixed inputs: the text made from a duration,
 * batches of new ids, and the conversions between enums and their raw or JSON texts. The tests
 * share no state, so they can run in any order.
 */
#include "storage/download_item.h"

#include <QSet>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

// Zero and negative durations give no text, just like a missing one. Hours appear from 3600
// seconds on and don't wrap into days: 25 * 3600 + 61 gives "25:01:01".
TEST(DownloadItem, DurationText) {
    const struct {
        std::optional<int> seconds;
        std::optional<QString> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {0, std::nullopt},
        {-5, std::nullopt},
        {1, QStringLiteral("0:01")},
        {59, QStringLiteral("0:59")},
        {600, QStringLiteral("10:00")},
        {3599, QStringLiteral("59:59")},
        {3600, QStringLiteral("1:00:00")},
        {3661, QStringLiteral("1:01:01")},
        {25 * 3600 + 61, QStringLiteral("25:01:01")},
    };
    for (const auto &c : cases) {
        DownloadItem item;
        item.durationSeconds = c.seconds;
        EXPECT_EQ(item.durationText(), c.expected) << c.seconds.value_or(-999);
    }
}

TEST(DownloadItem, NewIdsAreDistinctRandomIdentities) {
    EXPECT_TRUE(DownloadItem::newIds(0).isEmpty());
    const QList<QUuid> ids = DownloadItem::newIds(2000);
    ASSERT_EQ(ids.size(), 2000);
    QSet<QUuid> distinct;
    for (const QUuid &id : ids) {
        EXPECT_EQ(id.version(), QUuid::Random) << id.toString().toStdString();
        EXPECT_EQ(id.variant(), QUuid::DCE) << id.toString().toStdString();
        distinct.insert(id);
    }
    // The set drops duplicates, so equal sizes prove that no id came twice.
    EXPECT_EQ(distinct.size(), ids.size());
    EXPECT_FALSE(DownloadItem::newIds(1).constFirst().isNull());
}

TEST(DownloadItem, RawTextsAreExactAndStatusesFallBackToWaiting) {
    // Matching is case-sensitive: the capital D makes this text unknown, hence waiting.
    EXPECT_EQ(downloadStateFromStatus(QStringLiteral("Downloading")), DownloadState::waiting);
    EXPECT_EQ(downloadStateFromStatus(QString()), DownloadState::waiting);
    EXPECT_EQ(downloadStateFromStatus(QStringLiteral("paused")), DownloadState::paused);
    EXPECT_EQ(downloadCookiePolicyFromRaw(QStringLiteral("SiteScoped")), std::nullopt);
    EXPECT_EQ(downloadCookiePolicyFromJson(QJsonValue(QStringLiteral("siteScoped"))),
              DownloadCookiePolicy::siteScoped);
    EXPECT_EQ(downloadCookiePolicyFromJson(QJsonValue(1)), std::nullopt);
    // The loop relies on stage values running without gaps from 0 to failed; a stage placed after
    // failed would go unchecked.
    for (int i = 0; i <= int(DownloadTaskStage::failed); ++i) {
        const auto stage = DownloadTaskStage(i);
        EXPECT_EQ(downloadTaskStageFromRaw(rawValue(stage)), stage);
        EXPECT_EQ(isSubtitleStage(stage), stage == DownloadTaskStage::subtitleDownloading ||
                                              stage == DownloadTaskStage::subtitleEmbedding);
    }
    EXPECT_EQ(taskStageFromStatusFallback(QStringLiteral("completed")), DownloadTaskStage::completed);
    EXPECT_EQ(taskStageFromStatusFallback(QStringLiteral("downloading")), DownloadTaskStage::waiting);
}

} // namespace
} // namespace tarvio
