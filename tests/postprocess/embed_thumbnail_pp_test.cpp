/*
 * Checks how a cover picture is fetched, recognised, converted and embedded into a media file. The
 * plain tests call the pipeline's helper functions directly with fixed inputs; the fixture tests
 * fetch covers from a local HTTP server into a temporary folder and inspect what is left there.
 * The last stage runs the embedding step, either inside a chain, which clears the temporary files
 * at its end, or alone, so that the step's own record of them can be read. The switch that turns
 * plain HTTP into HTTPS is shared by the tests, so the fixture turns it off before each of its
 * tests and on again afterwards.
 */
#include "postprocess/embed_thumbnail_pp.h"

#include "media_fixtures.h"
#include "platform/settings_store.h"
#include "postprocess/post_processor_chain.h"
#include "storage/proxy_config.h"
#include "support/test_http_server.h"
#include "support/test_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

namespace Pipeline = DownloadPostprocessPipeline;
using test::copyMediaFixture;
using test::mediaFixture;
using test::probeMedia;

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray fileBytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The codec of every stream marked as the cover picture.
QStringList coverPictures(const QJsonObject &probe) {
    QStringList pictures;
    for (const QJsonValue &value : probe.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        // A missing key reads as an empty object and then as 0, so streams without a disposition
        // are passed over rather than failing.
        if (stream.value(QStringLiteral("disposition")).toObject().value(QStringLiteral("attached_pic")).toInt() == 1)
            pictures << stream.value(QStringLiteral("codec_name")).toString();
    }
    return pictures;
}

// Folders count as entries too, so a leftover of either sort shows up when a test compares the
// whole list.
QStringList entries(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

// A local server with covers, plain HTTP allowed, and a set of services of its own.
class ThumbnailTest : public ::testing::Test {
protected:
    // The content types differ on purpose: one carries a parameter after a semicolon, one is in
    // capitals, and "/cover" has no extension, so only its type can tell that it is a PNG.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        // The local server speaks plain HTTP, so an upgraded address would never reach it.
        Pipeline::setThumbnailHttpsUpgradeForTesting(false);
        serveImage("/cover.jpg", "cover.jpg", "image/jpeg; charset=binary");
        serveImage("/cover.webp", "cover.webp", "image/webp");
        serveImage("/cover", "cover.png", "IMAGE/PNG");
        // An HTML body under an image type and a .jpg path: only a look at the content can tell
        // that it is no picture.
        test::TestResponse page;
        page.body = "<html>no picture here</html>";
        page.contentType = "image/jpeg";
        server.serve(QStringLiteral("/page.jpg"), page);
    }
    // GoogleTest calls this even when the assertion in SetUp fails, so the switch is on again for
    // the tests that expect the upgrade.
    void TearDown() override { Pipeline::setThumbnailHttpsUpgradeForTesting(true); }
    void serveImage(const QString &path, const QString &fixture, const QByteArray &contentType) {
        test::TestResponse response;
        response.filePath = mediaFixture(fixture);
        response.contentType = contentType;
        server.serve(path, response);
    }
    QString url(const QString &path) const { return server.url(path).toString(); }
    // Builds the proxy configuration anew for each call from this fixture's services. The returned
    // path can differ from the requested output, because the extension follows the kind of
    // picture.
    std::optional<QString> download(const QString &path, const QString &output,
                                    const std::optional<QString> &format) {
        const CoreServices &core = services.services();
        return Pipeline::downloadThumbnail(ProxyConfig(core.settings, core.secrets), *core.tools, url(path), output,
                                           format);
    }

    // GoogleTest makes a new fixture object for each test, so settings, served pages and files do
    // not carry over from one test to the next, only between the cases of one test.
    test::TestServices services;
    test::TestHttpServer server;
    QTemporaryDir dir;
};

TEST(EmbedThumbnailPP, ImageExtension) {
    // A content type that names an image wins over the address: x.webp sent as IMAGE/PNG gives
    // "png". A type such as text/html is ignored and the ending of the address decides. Without a
    // known ending the answer is "jpg", which also covers a.exe and a.png?x=1, where the query
    // hides the ending.
    const struct {
        const char *url;
        std::optional<QString> contentType;
        const char *extension;
    } cases[] = {
        {"https://h/x", QStringLiteral("image/jpeg; charset=utf-8"), "jpg"},
        {"https://h/x.webp", QStringLiteral("IMAGE/PNG"), "png"},
        {"https://h/x", QStringLiteral("image/x-ms-bmp"), "bmp"},
        {"https://h/x.png", QStringLiteral("text/html"), "png"},
        {"https://h/cover.JPEG", std::nullopt, "jpg"},
        {"https://h/a.webp", std::nullopt, "webp"},
        {"https://h/a.png?x=1", std::nullopt, "jpg"},
        {"https://h/image", std::nullopt, "jpg"},
        {"https://h/a.exe", std::nullopt, "jpg"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Pipeline::imageExtension(QString::fromUtf8(c.url), c.contentType), QString::fromUtf8(c.extension))
            << c.url;
}

TEST(EmbedThumbnailPP, ImageKindByContent) {
    // The kind is spelled "jpg" here, never "jpeg"; the download test below depends on that
    // spelling.
    EXPECT_EQ(Pipeline::imageFormatOfFile(mediaFixture(QStringLiteral("cover.jpg"))), QStringLiteral("jpg"));
    EXPECT_EQ(Pipeline::imageFormatOfFile(mediaFixture(QStringLiteral("cover.png"))), QStringLiteral("png"));
    EXPECT_EQ(Pipeline::imageFormatOfFile(mediaFixture(QStringLiteral("cover.webp"))), QStringLiteral("webp"));
    EXPECT_EQ(Pipeline::imageFormatOfData("#EXTM3U\n#EXT-X-VERSION:3\n"), std::nullopt);
    EXPECT_EQ(Pipeline::imageFormatOfData("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), std::nullopt);
    // A BMP file starts with the letters BM, and so does this text, so those two bytes alone must
    // not be taken as proof of a picture.
    EXPECT_EQ(Pipeline::imageFormatOfData("BMW cars are great"), std::nullopt);
    EXPECT_EQ(Pipeline::imageFormatOfFile(QStringLiteral("/nonexistent")), std::nullopt);
}

TEST(EmbedThumbnailPP, PlainHttpCoversAreFetchedOverHttps) {
    // Needs the upgrade switch in its normal, enabled state. An address that is already HTTPS
    // comes back unchanged.
    EXPECT_EQ(Pipeline::thumbnailFetchUrl(QStringLiteral("http://i.example/c.jpg")),
              QStringLiteral("https://i.example/c.jpg"));
    EXPECT_EQ(Pipeline::thumbnailFetchUrl(QStringLiteral("https://i.example/c.jpg")),
              QStringLiteral("https://i.example/c.jpg"));
}

TEST(EmbedThumbnailPP, EmbeddingArguments) {
    // The number is the position of the picture among the output's video streams. Here it is 0,
    // for a file without video, and gives -disposition:v:0. The forced input format stands right
    // before the second -i, since ffmpeg applies such an option to the next input. "-0:d?" leaves
    // out data streams, and its question mark accepts a file that has none.
    EXPECT_EQ(Pipeline::thumbnailArguments(QStringLiteral("/d/a.M4A"), QStringLiteral("/d/a.M4A.thumb.png"),
                                           QStringLiteral("/d/a.thumb.M4A"), 0, QStringLiteral("png_pipe")),
              (QStringList{"-y", "-i", "/d/a.M4A", "-f", "png_pipe", "-i", "/d/a.M4A.thumb.png", "-map", "0", "-map",
                           "-0:d?", "-map", "1", "-c", "copy", "-disposition:v:0", "attached_pic", "/d/a.thumb.M4A"}));
    // With the last two arguments left out, one video stream is assumed to come first, so the
    // picture is marked as v:1 and no input format is forced.
    EXPECT_EQ(Pipeline::thumbnailArguments(QStringLiteral("/d/a.mp4"), QStringLiteral("/d/c.jpg"),
                                           QStringLiteral("/d/a.thumb.mp4")),
              (QStringList{"-y", "-i", "/d/a.mp4", "-i", "/d/c.jpg", "-map", "0", "-map", "-0:d?", "-map", "1", "-c", "copy",
                           "-disposition:v:1", "attached_pic", "/d/a.thumb.mp4"}));
    // For .mkv and .webm the picture is an attachment, not a second input, so there is no "-map 1"
    // and no disposition. The type goes in as a tag on the attachment stream, which ffmpeg's
    // Matroska writer needs when it cannot work it out itself.
    const struct {
        const char *media;
        const char *image;
        const char *mimeType;
    } attachments[] = {
        {"/d/a.mkv", "/d/c.webp", "mimetype=image/webp"},
        {"/d/a.webm", "/d/c.png", "mimetype=image/jpeg"},
    };
    for (const auto &c : attachments) {
        const QString media = QString::fromUtf8(c.media);
        EXPECT_EQ(Pipeline::thumbnailArguments(media, QString::fromUtf8(c.image), QStringLiteral("/d/o")),
                  (QStringList{"-y", "-i", media, "-map", "0", "-map", "-0:d?", "-attach", QString::fromUtf8(c.image), "-metadata:s:t",
                               QString::fromUtf8(c.mimeType), "-c", "copy", "/d/o"}));
    }
}

TEST_F(ThumbnailTest, DownloadsConvertsOrRefusesCovers) {
    // The requested name ends in .jpg in each case, but the extension is replaced to suit the
    // picture: /cover.webp without a format ends up as a.mp4.thumb.webp.
    const QString output = dir.filePath(QStringLiteral("a.mp4.thumb.jpg"));
    // An empty "written" means the cover is refused; "kind" is then null and is not read.
    const struct {
        const char *label;
        const char *path;
        std::optional<QString> format;
        std::optional<QString> written;
        const char *kind;
    } cases[] = {
        {"jpeg, original", "/cover.jpg", QStringLiteral("original"), QStringLiteral("a.mp4.thumb.jpg"), "jpg"},
        {"webp, no format", "/cover.webp", std::nullopt, QStringLiteral("a.mp4.thumb.webp"), "webp"},
        {"webp wanted as webp", "/cover.webp", QStringLiteral("webp"), QStringLiteral("a.mp4.thumb.webp"), "webp"},
        // "jpeg" differs from the written "jpg": converted, the original removed.
        {"jpeg wanted as jpeg", "/cover.jpg", QStringLiteral("jpeg"), QStringLiteral("a.mp4.thumb.jpeg"), "jpg"},
        {"png by content type, as webp", "/cover", QStringLiteral("webp"), QStringLiteral("a.mp4.thumb.webp"), "webp"},
        // A format that names no image kind: the conversion fails and the original stays.
        {"a format that is a path", "/cover.jpg", QStringLiteral("../../x"), QStringLiteral("a.mp4.thumb.jpg"), "jpg"},
        {"404", "/missing.jpg", std::nullopt, std::nullopt, nullptr},
        {"error page sent as a picture", "/page.jpg", std::nullopt, std::nullopt, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<QString> written = download(QString::fromUtf8(c.path), output, c.format);
        if (!c.written) {
            EXPECT_EQ(written, std::nullopt);
            // A refused download must leave nothing behind, not even a partial file.
            EXPECT_TRUE(entries(dir.path()).isEmpty());
            continue;
        }
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, dir.filePath(*c.written));
        // Exactly one entry: after a conversion the downloaded original has to be gone, and after
        // a failed one no half-made result may remain.
        EXPECT_EQ(entries(dir.path()), QStringList{*c.written});
        // Judged by content and not by name, so a.mp4.thumb.jpeg is still expected to be of kind
        // "jpg".
        EXPECT_EQ(Pipeline::imageFormatOfFile(*written), QString::fromUtf8(c.kind));
        // The cases share one folder, and the next one counts its entries.
        QFile::remove(*written);
    }
}

TEST_F(ThumbnailTest, RefusesOversizedCovers) {
    test::TestResponse huge;
    // The body starts with a real JPEG, so the refusal cannot come from the content check. With as
    // many zero bytes appended as the limit allows, the total is over the limit by the size of the
    // cover.
    huge.body = fileBytes(mediaFixture(QStringLiteral("cover.jpg")));
    huge.body.append(QByteArray(Pipeline::kMaxThumbnailBytes, '\0'));
    huge.contentType = "image/jpeg";
    server.serve(QStringLiteral("/huge.jpg"), huge);
    EXPECT_EQ(download(QStringLiteral("/huge.jpg"), dir.filePath(QStringLiteral("a.jpg")), {}), std::nullopt);
    EXPECT_TRUE(entries(dir.path()).isEmpty());
}

// The cover ends up as the file's picture in each kind of container, the image itself is gone
// once the chain ends.
TEST_F(ThumbnailTest, StepEmbedsTheCover) {
    // A null coverFormat leaves the setting as it is. The services are shared by the cases, so a
    // format set once stays in force for later ones; the case that sets it therefore comes last.
    const struct {
        const char *label;
        const char *fixture;
        const char *name;
        const char *cover;
        const char *coverFormat;
        QStringList pictures;
    } cases[] = {
        {"mp4, jpeg", "av.mp4", "clip.mp4", "/cover.jpg", nullptr, {"mjpeg"}},
        // Audio only: the picture is the first video stream; WebP is turned into PNG first.
        {"m4a, webp", "audio.m4a", "song.m4a", "/cover.webp", nullptr, {"png"}},
        {"mkv, png converted to jpeg", "av.mkv", "clip.mkv", "/cover", "jpeg", {"mjpeg"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        if (c.coverFormat)
            services.services().settings->setValue(QStringLiteral("defaultCoverFormat"),
                                                   QString::fromUtf8(c.coverFormat));
        PostProcessContext context;
        context.filePath = copyMediaFixture(QString::fromUtf8(c.fixture), dir.path(), QString::fromUtf8(c.name));
        context.thumbnailUrl = url(QString::fromUtf8(c.cover));
        const QStringList streamsBefore = test::streamCodecs(probeMedia(context.filePath));
        // Run through a chain because it is the chain that deletes the step's temporary files,
        // which the folder check below relies on.
        const PostProcessorChain chain{{std::make_shared<EmbedThumbnailPP>(services)}};
        const QList<PostProcessResult> results = chain.execute(context);
        EXPECT_EQ(results, QList<PostProcessResult>{test::stepRecord(QStringLiteral("EmbedThumbnail"),
                                                                     PostProcessResult::success(context.filePath))});
        const QJsonObject probe = probeMedia(context.filePath);
        EXPECT_EQ(coverPictures(probe), c.pictures);
        // The picture is added behind the existing streams, so the first entries must equal the
        // old list. For song.m4a that is its audio, with the png after it.
        EXPECT_EQ(test::streamCodecs(probe).mid(0, streamsBefore.size()), streamsBefore);
        // Neither the cover nor the intermediate output may remain, and the media file keeps its
        // name.
        EXPECT_EQ(entries(dir.path()), QStringList{QString::fromUtf8(c.name)});
        QFile::remove(context.filePath);
    }
}

TEST_F(ThumbnailTest, StepSkipsWithoutACover) {
    // Called without a chain, so nothing clears the temporary files and the context shows exactly
    // what the step recorded.
    const EmbedThumbnailPP step(services);
    PostProcessContext context;
    context.filePath = copyMediaFixture(QStringLiteral("av.mp4"), dir.path(), QStringLiteral("clip.mp4"));
    const QByteArray before = fileBytes(context.filePath);
    // A missing cover is a skip and not a failure; the reason says that there is no thumbnail URL.
    // The later skips say that the download failed.
    EXPECT_EQ(step.run(context), PostProcessResult::skipped(QStringLiteral("无缩略图 URL")));
    context.thumbnailUrl = url(QStringLiteral("/missing.jpg"));
    EXPECT_EQ(step.run(context), PostProcessResult::skipped(QStringLiteral("缩略图下载失败")));
    context.thumbnailUrl = url(QStringLiteral("/page.jpg"));
    EXPECT_EQ(step.run(context), PostProcessResult::skipped(QStringLiteral("缩略图下载失败")));
    EXPECT_EQ(fileBytes(context.filePath), before);
    EXPECT_TRUE(context.temporaryFiles.isEmpty());

    // Through a proxy that refuses every connection (the step reads the proxy settings of its
    // services at each run) the cover cannot be fetched either.
    platform::SettingsStore &settings = *services.services().settings;
    settings.setValue(QStringLiteral("useProxy"), true);
    settings.setValue(QStringLiteral("proxyServer"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("proxyPort"), QStringLiteral("1"));
    context.thumbnailUrl = url(QStringLiteral("/cover.jpg"));
    EXPECT_EQ(step.run(context), PostProcessResult::skipped(QStringLiteral("缩略图下载失败")));
    // The server saw no request, so the step did not fall back to a direct connection when the
    // proxy refused.
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/cover.jpg")).empty());
    EXPECT_TRUE(context.temporaryFiles.isEmpty());

    // Without ffmpeg the cover is fetched but nothing can embed it: still no failure.
    test::TestServices withoutFFmpeg(QStringList{});
    // These services have settings of their own, so the proxy set above does not apply, and the
    // address still points to /cover.jpg.
    EXPECT_EQ(EmbedThumbnailPP(withoutFFmpeg).run(context), PostProcessResult::success(context.filePath));
    EXPECT_EQ(fileBytes(context.filePath), before);
    // The fetched cover is recorded even though it was not embedded, so that a chain would still
    // delete it.
    EXPECT_EQ(context.temporaryFiles, QStringList{context.filePath + QStringLiteral(".thumb.jpg")});
}

TEST_F(ThumbnailTest, CachePath) {
    const QString path = Pipeline::thumbnailCachePath(42, services.services().paths.caches);
    EXPECT_EQ(path, services.path(QStringLiteral("cache/thumbnails/42.jpg")));
    // The folder must exist by the time the path is returned, so a caller can write the file
    // straight away.
    EXPECT_TRUE(QFileInfo(QFileInfo(path).absolutePath()).isDir());
}

} // namespace
} // namespace tarvio
