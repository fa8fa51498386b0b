/*
 * Checks the step that takes the audio out of a media file and makes it the new result. Each case
 * runs a one-step chain on a fresh copy of a fixture, then looks at the recorded result, the
 * context's file path and the files on disk. On success the path moves to the new audio file and
 * the source is deleted; on failure the path and the source's bytes stay as they were.
 */
#include "postprocess/ffmpeg_extract_audio_pp.h"

#include "media_fixtures.h"
#include "postprocess/post_processor_chain.h"
#include "support/test_services.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using test::copyMediaFixture;
using test::probeMedia;
using test::streamCodecs;

TEST(FFmpegExtractAudioPP, ExtractsBesideTheSourceOrFailsWithFFmpegsTail) {
    // "best" aims at an .m4a named after the source whatever the source holds, while the other
    // codecs give the extension: clip.mp4 with "mp3" becomes clip.mp3.
    const struct {
        const char *fixture;
        const char *fileName;
        const char *codec;
        const char *result;  // empty: the step fails
        QStringList codecs;
    } cases[] = {
        {"av.mp4", "talk.mp4", "best", "talk.m4a", {"audio:aac"}},
        {"av.mp4", "clip.mp4", "mp3", "clip.mp3", {"audio:mp3"}},
        {"av.webm", "clip.webm", "opus", "clip.opus", {"audio:opus"}},
        {"av.mkv", "clip.mkv", "wav", "clip.wav", {"audio:pcm_s16le"}},
        // Vorbis does not fit into M4A.
        {"av.webm", "talk.webm", "best", "", {}},
        // Same name as the source: ffmpeg will not write over its own input.
        {"audio.m4a", "song.m4a", "best", "", {}},
    };
    test::TestServices services;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fileName) + " " + c.codec);
        // A new folder for each case, as several would otherwise use the same names.
        QTemporaryDir dir;
        PostProcessContext context;
        context.filePath = copyMediaFixture(QString::fromUtf8(c.fixture), dir.path(), QString::fromUtf8(c.fileName));
        const QString source = context.filePath;
        // Read before the run, because the failing cases compare the source byte for byte
        // afterwards.
        const QByteArray sourceBytes = [&] {
            QFile file(source);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();

        const PostProcessorChain chain{
            {std::make_shared<FFmpegExtractAudioPP>(services.services().tools, QString::fromUtf8(c.codec))}};
        const QList<PostProcessResult> results = chain.execute(context);
        ASSERT_EQ(results.size(), 1);

        // Tests the first character: an empty string marks a case that must fail.
        if (*c.result) {
            const QString output = dir.filePath(QString::fromUtf8(c.result));
            EXPECT_EQ(results.first(), test::stepRecord(QStringLiteral("ExtractAudio"), PostProcessResult::success(output)));
            EXPECT_EQ(context.filePath, output);
            EXPECT_EQ(streamCodecs(probeMedia(output)), c.codecs);
            EXPECT_FALSE(QFile::exists(source));
        } else {
            ASSERT_TRUE(results.first().isFailure());
            const PostProcessError error = *results.first().error;
            EXPECT_EQ(error.kind, PostProcessError::Kind::ffmpegFailed);
            EXPECT_TRUE(error.detail.startsWith(QStringLiteral("退出码=1 "))) << error.detail.toStdString();
            // After the prefix with exit code 1, at most 200 characters of ffmpeg's output are
            // kept.
            EXPECT_LE(error.detail.size(), QStringLiteral("退出码=1 ").size() + 200);
            EXPECT_EQ(context.filePath, source);
            QFile file(source);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), sourceBytes);
        }
    }
}

TEST(FFmpegExtractAudioPP, MissingInputSkipsAndMissingFFmpegFails) {
    test::TestServices services;
    QTemporaryDir dir;
    PostProcessContext context;
    // This file is never created. A missing input is a skip, whereas a missing ffmpeg below is a
    // failure.
    context.filePath = dir.filePath(QStringLiteral("gone.mp4"));
    EXPECT_EQ(FFmpegExtractAudioPP(services.services().tools, QStringLiteral("mp3")).run(context),
              PostProcessResult::skipped(QStringLiteral("输入文件不存在")));

    context.filePath = copyMediaFixture(QStringLiteral("av.mp4"), dir.path(), QStringLiteral("clip.mp4"));
    test::TestServices withoutFFmpeg(QStringList{});
    EXPECT_EQ(FFmpegExtractAudioPP(withoutFFmpeg.services().tools).run(context),
              PostProcessResult::failure(PostProcessError::ffmpegNotFound()));
    // The source may only go once an audio file has taken its place.
    EXPECT_TRUE(QFile::exists(context.filePath));
}

} // namespace
} // namespace tarvio
