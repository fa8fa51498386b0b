#include "engines/chunk_strategy.h"
#include "engines/download_engine.h"
#include "engines/downloader.h"
#include "engines/google_video_chunk_strategy.h"
#include "support/recording_events.h"
#include "support/test_services.h"

#include <gtest/gtest.h>

#include <typeinfo>

namespace tarvio {
namespace {

QString cdn(const QString &query) {
    return QStringLiteral("https://rr3---sn-abc.googlevideo.com/videoplayback?") + query;
}

TEST(GoogleVideoChunkStrategy, ChunkSizeByClientTypeAndResolution) {
    struct Case {
        QString url;
        qint64 chunk;
        int connections;
        qint64 floor;
    };
    const Case cases[] = {
        {cdn("itag=137&mime=video%2Fmp4"), 10'485'760, 1, 65'536},                  // no client: plain CDN
        {cdn("c=WEB&itag=160"), 10'485'760, 1, 65'536},                              // web client: not restricted
        {cdn("c=android&itag=160"), 262'144, 1, 65'536},                             // lower-case mobile client
        {cdn("c=IOS&itag=137&mime=AuDiO%2Fmp4"), 262'144, 1, 65'536},                // audio in any case
        {cdn("c=ANDROID&itag=18"), 4'194'304, 1, 65'536},
        {cdn("c=ANDROID&itag=137"), 4'194'304, 1, 65'536},                           // 1080
        {cdn("c=ANDROID&itag=136"), 2'097'152, 1, 65'536},                           // 720
        {cdn("c=ANDROID&itag=135"), 1'048'576, 1, 65'536},                           // 480
        {cdn("c=ANDROID&itag=134"), 1'048'576, 1, 65'536},                           // 360
        {cdn("c=ANDROID&itag=242"), 524'288, 1, 65'536},                             // 240
        {cdn("c=ANDROID&itag=160"), 262'144, 1, 65'536},                             // 144
        {cdn("c=ANDROID&itag=401"), 10'485'760, 1, 65'536},                          // 2160
        {cdn("c=ANDROID&itag=999"), 10'485'760, 1, 65'536},                          // not listed
        {cdn("c=ANDROID"), 10'485'760, 1, 65'536},                                   // no itag
        {QStringLiteral("https://cdn.example.com/v.mp4?c=ANDROID&itag=160"), 0, 6, 1}, // another host
    };
    const GoogleVideoChunkStrategy strategy;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        EXPECT_EQ(strategy.chunkSize(c.url), c.chunk);
        EXPECT_EQ(strategy.maxConnections(c.url, 6), c.connections);
        EXPECT_EQ(strategy.chunkRandomizationFloor(c.url, strategy.chunkSize(c.url)), c.floor);
    }
    EXPECT_EQ(strategy.chunkRandomizationFloor(cdn("c=ANDROID"), 0), 1);
}

TEST(GoogleVideoChunkStrategy, ShrinksAfter403OnlyForRestrictedURLs) {
    struct Case {
        QString url;
        qint64 current;
        std::optional<qint64> next;
    };
    const QString mobile = cdn("c=ANDROID&itag=137");
    const Case cases[] = {
        {mobile, 65'536, std::nullopt},      {mobile, 65'537, 65'536},      {mobile, 131'073, 65'536},
        {mobile, 4'194'304, 2'097'152},      {mobile, 262'144, 131'072},    {mobile, 10'485'760, 5'242'880},
        {cdn("itag=137"), 4'194'304, std::nullopt},  // plain CDN URL
        {QStringLiteral("https://example.com/a?c=ANDROID"), 4'194'304, std::nullopt},
    };
    const GoogleVideoChunkStrategy strategy;
    for (const Case &c : cases) {
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.url).arg(c.current).toStdString());
        EXPECT_EQ(strategy.nextChunkSizeAfter403(c.url, c.current), c.next);
    }
    // The whole road from 10 MiB down.
    QList<qint64> steps;
    for (auto size = strategy.nextChunkSizeAfter403(mobile, 10'485'760); size;
         size = strategy.nextChunkSizeAfter403(mobile, *size))
        steps.append(*size);
    EXPECT_EQ(steps, (QList<qint64>{5'242'880, 2'621'440, 1'310'720, 655'360, 327'680, 131'072, 65'536}));
}

TEST(ChunkStrategy, PlainStrategiesAndTuningResolution) {
    const NoChunkStrategy none;
    const SingleConnectionChunkStrategy single;
    const QString url = QStringLiteral("https://example.com/file");
    EXPECT_EQ(none.chunkSize(url), 0);
    EXPECT_EQ(none.maxConnections(url, 5), 5);
    EXPECT_EQ(single.maxConnections(url, 5), 1);
    EXPECT_FALSE(single.nextChunkSizeAfter403(url, 1 << 20));

    auto defaultStrategy = std::make_shared<SingleConnectionChunkStrategy>();
    test::TestServices services;
    test::RecordingEvents events;
    DownloadEngine engine(services, events, defaultStrategy);
    DownloadRequestProfile profile;
    EXPECT_EQ(engine.resolvedChunkStrategy(std::nullopt), defaultStrategy);
    EXPECT_EQ(engine.resolvedChunkStrategy(profile), defaultStrategy);
    const std::pair<DownloadChunkStrategyKind, const std::type_info *> kinds[] = {
        {DownloadChunkStrategyKind::none, &typeid(NoChunkStrategy)},
        {DownloadChunkStrategyKind::googleVideo, &typeid(GoogleVideoChunkStrategy)},
        {DownloadChunkStrategyKind::singleConnection, &typeid(SingleConnectionChunkStrategy)},
    };
    for (const auto &[kind, type] : kinds) {
        profile.downloadTuning = DownloadRequestTuning{kind};
        const auto strategy = engine.resolvedChunkStrategy(profile);
        EXPECT_EQ(typeid(*strategy), *type) << rawValue(kind).toStdString();
    }
}

TEST(DownloaderSelector, OnlyStreamingSchemesGoToTheRecorder) {
    const std::pair<std::optional<QString>, bool> cases[] = {
        {QStringLiteral("rtmp://live.example.com/app/stream"), true},
        {QStringLiteral("RTSP://camera.local/feed"), true},
        {QStringLiteral("rtmpe://x/y"), true},
        {QStringLiteral("mms://x/y"), true},
        {QStringLiteral("https://example.com/v.mp4"), false},
        {QStringLiteral("not a url at all"), false},
        {QString(), false},
        {std::nullopt, false},
    };
    for (const auto &[url, expected] : cases)
        EXPECT_EQ(DownloaderSelector::shouldUseExternalDownloader(url), expected) << url.value_or("(none)").toStdString();
    EXPECT_EQ(externalProtocolFromRaw(QStringLiteral("rtsp")), ExternalDownloadPlan::ExternalProtocol::rtsp);
    EXPECT_FALSE(externalProtocolFromRaw(QStringLiteral("RTSP")));
}

} // namespace
} // namespace tarvio
