#include "engines/download_request_headers.h"
#include "sites/direct_http_file_rules.h"
#include "engines/direct_http_task_planner.h"
#include "engines/download_engine.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

DirectHTTPFileMetadata metadataFor(const QString &suggestedName, const QString &extension) {
    DirectHTTPFileMetadata metadata;
    metadata.originalURL = QStringLiteral("http://files.test/get?id=7");
    metadata.finalURL = QStringLiteral("http://cdn.files.test/objects/7");
    metadata.suggestedFileName = suggestedName;
    metadata.fileExtension = extension;
    metadata.mimeType = QStringLiteral("application/octet-stream");
    metadata.contentLength = 1234;
    metadata.acceptsRanges = true;
    metadata.statusCode = 200;
    metadata.sourceHost = QStringLiteral("cdn.files.test");
    return metadata;
}

TEST(DirectHTTPTaskCreationPlanner, FileNames) {
    struct Case {
        QString suggested;
        QString extension;
        QString requested;
        QString fullFileName;
        QString title;
    };
    const Case cases[] = {
        {QStringLiteral("report.PDF"), QStringLiteral("pdf"), QString(), QStringLiteral("report.pdf"),
         QStringLiteral("report")},
        {QStringLiteral("archive"), QStringLiteral("zip"), QStringLiteral(" \n"), QStringLiteral("archive.zip"),
         QStringLiteral("archive")},
        {QStringLiteral(".zip"), QStringLiteral("zip"), QString(), QStringLiteral("download.zip"),
         QStringLiteral("download")},
        {QStringLiteral("backup.tar.gz"), QStringLiteral("GZ"), QString(), QStringLiteral("backup.tar.gz"),
         QStringLiteral("backup.tar")},
        {QStringLiteral("clip.mp4"), QStringLiteral("mp4"), QStringLiteral("  my/movie  "),
         QStringLiteral("my_movie.mp4"), QStringLiteral("my_movie")},
        {QStringLiteral("clip.mp4"), QStringLiteral("mp4"), QStringLiteral("movie.mp4"),
         QStringLiteral("movie.mp4.mp4"), QStringLiteral("movie.mp4")},
        {QStringLiteral("data"), QString(), QString(), QStringLiteral("data.bin"), QStringLiteral("data")},
        // Hostile input: a typed path, a stored extension that tries to climb out.
        {QStringLiteral("clip.mp4"), QStringLiteral("mp4"), QStringLiteral("../../.ssh/x"),
         QStringLiteral("_.._.ssh_x.mp4"), QStringLiteral("_.._.ssh_x")},
        {QStringLiteral("clip"), QStringLiteral("../../x"), QStringLiteral(".."), QStringLiteral("download._.._x"),
         QStringLiteral("download")},
    };
    for (const Case &c : cases) {
        const auto draft = DirectHTTPTaskCreationPlanner::build(metadataFor(c.suggested, c.extension), c.requested);
        ASSERT_TRUE(draft) << c.suggested.toStdString();
        EXPECT_EQ(draft->fullFileName, c.fullFileName) << c.suggested.toStdString();
        EXPECT_EQ(draft->title, c.title) << c.suggested.toStdString();
    }

    // Over-long names and extensions still give one name the file system takes.
    const auto longDraft = DirectHTTPTaskCreationPlanner::build(
        metadataFor(QString(400, QChar(0x4E2D)) + QStringLiteral(".mkv"), QString(300, QLatin1Char('x'))),
        QString());
    ASSERT_TRUE(longDraft);
    EXPECT_LT(longDraft->fullFileName.toUtf8().size(), 255 - 16);
    EXPECT_FALSE(longDraft->fullFileName.contains(QLatin1Char('/')));
}

TEST(DirectHTTPTaskCreationPlanner, DraftCarriesProfileResumeStateAndMetadata) {
    DirectHTTPFileMetadata metadata = metadataFor(QStringLiteral("setup.exe"), QStringLiteral("exe"));
    const auto draft = DirectHTTPTaskCreationPlanner::build(metadata, QString());
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->fileSize, 1234);
    EXPECT_EQ(draft->initialUrl, metadata.finalURL);
    EXPECT_EQ(draft->requestProfile, DirectHTTPDownloadProfileBuilder::build(metadata));

    DownloadResumeState expectedResume;
    expectedResume.mediaURL = metadata.finalURL;
    expectedResume.totalBytes = 1234;
    expectedResume.mediaRequestProfile = draft->requestProfile;
    EXPECT_EQ(draft->resumeState, expectedResume);
    EXPECT_EQ(directHTTPFileMetadataFromJsonText(draft->metadataJson), metadata);

    metadata.contentLength.reset();
    const auto unsized = DirectHTTPTaskCreationPlanner::build(metadata, QString());
    ASSERT_TRUE(unsized);
    EXPECT_EQ(unsized->fileSize, 0);
    EXPECT_EQ(unsized->resumeState.totalBytes, 0);
}

TEST(DirectHTTPDownloadProfileBuilder, ProfileAndChunking) {
    struct Case {
        bool acceptsRanges;
        std::optional<qint64> contentLength;
        bool singleConnection;
    };
    const Case cases[] = {
        {true, 5000, false},
        {true, 0, false},
        {true, std::nullopt, true},
        {false, 5000, true},
        {false, std::nullopt, true},
    };
    for (const Case &c : cases) {
        DirectHTTPFileMetadata metadata = metadataFor(QStringLiteral("a.zip"), QStringLiteral("zip"));
        metadata.acceptsRanges = c.acceptsRanges;
        metadata.contentLength = c.contentLength;
        const DownloadRequestProfile profile = DirectHTTPDownloadProfileBuilder::build(metadata);

        DownloadRequestProfile expected;
        expected.url = metadata.finalURL;
        expected.sourceSite = QStringLiteral("direct_http");
        expected.streamingProtocolRaw = QStringLiteral("https");
        expected.httpHeaders = {{QStringLiteral("User-Agent"), DownloadRequestHeaders::defaultUserAgent()}};
        expected.cookiePolicy = DownloadCookiePolicy::none;
        expected.userAgent = DownloadRequestHeaders::defaultUserAgent();
        if (c.singleConnection)
            expected.downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::singleConnection};
        EXPECT_EQ(profile, expected) << c.acceptsRanges << " " << c.contentLength.value_or(-1);
        EXPECT_FALSE(attachesSiteCookies(profile));
    }
}

} // namespace
} // namespace tarvio
