#pragma once

// The real extractor (the build links the system's yt-dlp as the resources' Bin/tarvio_helper)
// against local media: every page and stream comes from a server on 127.0.0.1, and the media
// are made at test time by the real ffmpeg.

#include "bridge_test_environment.h"
#include "extractor/ytdlp_helper_discovery.h"
#include "platform/child_process.h"
#include "storage/app_resource_bundle.h"
#include "support/test_http_server.h"

#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio::test {

// A UTF-8 literal as a QString.
inline QString u8(const char *text) { return QString::fromUtf8(text); }

// Runs ffmpeg (quietly, overwriting) in `dir`; fails the test when it does not succeed.
inline void ffmpeg(const QString &dir, QStringList args) {
    platform::ChildProcess process(u8("ffmpeg"), QStringList{u8("-nostdin"), u8("-v"), u8("error"), u8("-y")} + args);
    process.setWorkingDirectory(dir);
    ASSERT_TRUE(process.start().has_value());
    ASSERT_TRUE(process.waitForExit(std::chrono::seconds(120)));
    ASSERT_TRUE(process.exitStatus().succeeded()) << QString::fromUtf8(process.stderrData()).toStdString();
}

inline void writeMediaFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

inline QByteArray contentTypeFor(const QString &path) {
    const struct {
        const char *suffix;
        const char *type;
    } types[] = {{".mp4", "video/mp4"},         {".m3u8", "application/vnd.apple.mpegurl"},
                 {".ts", "video/mp2t"},         {".mpd", "application/dash+xml"},
                 {".m4s", "video/iso.segment"}, {".html", "text/html; charset=utf-8"}};
    for (const auto &t : types) {
        if (path.endsWith(QLatin1String(t.suffix)))
            return t.type;
    }
    return "application/octet-stream";
}

// Serves every file of `mediaDir` (the media of RealExtractorMediaTest) at `prefix` + "/" + its
// path in the folder: an empty prefix serves them at the root, another one keeps the pages'
// relative links below it.
inline void serveMediaBelow(TestHttpServer &server, const QString &mediaDir, const QString &prefix) {
    const QDir root(mediaDir);
    QDirIterator it(root.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        TestResponse response;
        response.filePath = file;
        response.contentType = contentTypeFor(file);
        server.serve(prefix + QLatin1Char('/') + root.relativeFilePath(file), response);
    }
}

// Every test runs the real extractor of the build's resources, linked into the Bin folder of its
// own environment.
class RealExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(HasFatalFailure());
        const QString real = AppResourceBundle::binFolder() + u8("/tarvio_helper");
        const QString bundled = env.binDir() + u8("/tarvio_helper");
        ASSERT_TRUE(QFileInfo(real).isExecutable()) << "the build links the extractor at " << real.toStdString();
        ASSERT_TRUE(QFile::link(real, bundled));
        const YTDLPJSONBridge::HelperStatus status = env.discovery().helperStatus();
        ASSERT_TRUE(status.isAvailable) << status.errorDescription.value_or(QString()).toStdString();
        ASSERT_EQ(status.source, YTDLPJSONBridge::HelperStatus::Source::bundled);
        ASSERT_EQ(status.executablePath, bundled);
    }

    BridgeTestEnvironment env;
};

// The media fixtures, made once for all the tests of this suite: a 2 s, 64x48 clip with sound,
// and from it a plain HLS playlist, an AES-128 HLS playlist, a two-variant HLS master and a
// DASH manifest, each cut into 1 s segments; and HTML pages with one and with two <video>s.
class RealExtractorMediaTest : public RealExtractorTest {
protected:
    static void SetUpTestSuite() {
        s_media = new QTemporaryDir;
        const QString dir = s_media->path();
        const QStringList encode{u8("-c:v"),    u8("libx264"), u8("-g"),  u8("10"),   u8("-pix_fmt"),
                                 u8("yuv420p"), u8("-c:a"),    u8("aac"), u8("-b:a"), u8("32k")};
        ffmpeg(dir, QStringList{u8("-f"), u8("lavfi"), u8("-i"), u8("testsrc=size=64x48:rate=10:duration=2"), u8("-f"),
                                u8("lavfi"), u8("-i"), u8("sine=frequency=440:duration=2")} +
                        encode + QStringList{u8("-shortest"), u8("-movflags"), u8("+faststart"), u8("v.mp4")});
        const QStringList hls{u8("-f"), u8("hls"), u8("-hls_time"), u8("1"), u8("-hls_playlist_type"), u8("vod")};
        QDir(dir).mkpath(u8("hls"));
        ffmpeg(dir, QStringList{u8("-i"), u8("v.mp4"), u8("-c"), u8("copy")} + hls +
                        QStringList{u8("-hls_segment_filename"), u8("hls/seg%d.ts"), u8("hls/index.m3u8")});
        writeMediaFile(dir + u8("/aes/key.bin"), QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"));
        writeMediaFile(dir + u8("/aes/keyinfo"), "key.bin\naes/key.bin\n");
        ffmpeg(dir, QStringList{u8("-i"), u8("v.mp4"), u8("-c"), u8("copy")} + hls +
                        QStringList{u8("-hls_key_info_file"), u8("aes/keyinfo"), u8("-hls_segment_filename"),
                                    u8("aes/seg%d.ts"), u8("aes/index.m3u8")});
        QDir(dir).mkpath(u8("master"));
        ffmpeg(dir,
               QStringList{u8("-i"), u8("v.mp4"), u8("-filter_complex"), u8("[0:v]split=2[a][b];[b]scale=32:24[b2]"),
                           u8("-map"), u8("[a]"), u8("-map"), u8("[b2]"), u8("-map"), u8("0:a"), u8("-map"),
                           u8("0:a")} +
                   encode + hls +
                   QStringList{u8("-var_stream_map"), u8("v:0,a:0 v:1,a:1"), u8("-master_pl_name"), u8("master.m3u8"),
                               u8("-hls_segment_filename"), u8("master/s%v_%d.ts"), u8("master/v%v.m3u8")});
        QDir(dir).mkpath(u8("dash"));
        ffmpeg(dir, {u8("-i"), u8("v.mp4"), u8("-c"), u8("copy"), u8("-f"), u8("dash"), u8("-seg_duration"), u8("1"),
                     u8("-use_template"), u8("1"), u8("-use_timeline"), u8("1"), u8("dash/manifest.mpd")});
        // The same picture with its sound as two language tracks, each an adaptation set.
        QDir(dir).mkpath(u8("dash2"));
        ffmpeg(dir, {u8("-i"), u8("v.mp4"), u8("-map"), u8("0:v"), u8("-map"), u8("0:a"), u8("-map"), u8("0:a"),
                     u8("-c"), u8("copy"), u8("-metadata:s:a:0"), u8("language=eng"), u8("-metadata:s:a:1"),
                     u8("language=fra"), u8("-f"), u8("dash"), u8("-seg_duration"), u8("1"), u8("-use_template"),
                     u8("1"), u8("-use_timeline"), u8("1"), u8("-adaptation_sets"),
                     u8("id=0,streams=0 id=1,streams=1 id=2,streams=2"), u8("dash2/manifest.mpd")});
        writeMediaFile(
            dir + u8("/one.html"),
            "<html><head><title>One clip</title></head><body><video src=\"v.mp4\" controls></video></body></html>");
        writeMediaFile(dir + u8("/two.html"),
                       "<html><head><title>Two clips</title></head><body><video src=\"v.mp4\"></video>"
                       "<video><source src=\"hls/index.m3u8\" type=\"application/x-mpegURL\"></video></body></html>");
    }
    static void TearDownTestSuite() {
        delete s_media;
        s_media = nullptr;
    }

    static void serveMedia(TestHttpServer &server) { serveMediaBelow(server, s_media->path(), QString()); }

    static inline QTemporaryDir *s_media = nullptr;
};

} // namespace tarvio::test
