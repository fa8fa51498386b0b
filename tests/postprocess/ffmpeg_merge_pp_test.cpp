#include "postprocess/ffmpeg_merge_pp.h"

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

PostProcessorChain mergeChain(const CoreServices &services) {
    return PostProcessorChain{{std::make_shared<FFmpegMergePP>(services.tools)}};
}

TEST(FFmpegMergePP, MergesIntoTheTargetContainerOrFallsBackToMatroska) {
    const struct {
        const char *video;       // fixture
        const char *videoName;   // its name in the task folder
        const char *audio;
        const char *audioName;
        const char *target;      // merge output; empty: merge into the video file itself
        const char *result;
        QStringList codecs;
    } cases[] = {
        {"video.mp4", "v.mp4", "audio.m4a", "a.m4a", "clip.mp4", "clip.mp4", {"video:h264", "audio:aac"}},
        {"video.mp4", "v.mp4", "audio.m4a", "a.m4a", "clip.mkv", "clip.mkv", {"video:h264", "audio:aac"}},
        {"video.webm", "v.webm", "audio.webm", "a.webm", "clip.webm", "clip.webm", {"video:vp8", "audio:opus"}},
        // MP4 refuses PCM audio, WebM refuses H.264: Matroska takes both.
        {"video.mp4", "v.mp4", "audio.wav", "a.wav", "clip.mp4", "clip.mkv", {"video:h264", "audio:pcm_s16le"}},
        {"video.mp4", "v.mp4", "audio.webm", "a.webm", "clip.webm", "clip.mkv", {"video:h264", "audio:opus"}},
        // Only the first video stream of the first input and the first audio of the second.
        {"av.mp4", "v.mp4", "audio.webm", "a.webm", "clip.mkv", "clip.mkv", {"video:h264", "audio:opus"}},
        // Output paths that are inputs: the merged file replaces the input only once it exists.
        {"video.mp4", "clip.mp4", "audio.m4a", "a.m4a", "", "clip.mp4", {"video:h264", "audio:aac"}},
        {"av.mkv", "clip.mkv", "audio.wav", "a.wav", "clip.mp4", "clip.mkv", {"video:h264", "audio:pcm_s16le"}},
    };
    test::TestServices services;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.videoName) + " + " + c.audioName + " -> " + c.target);
        QTemporaryDir dir;
        PostProcessContext context;
        context.filePath = copyMediaFixture(QString::fromUtf8(c.video), dir.path(), QString::fromUtf8(c.videoName));
        context.audioFilePath = copyMediaFixture(QString::fromUtf8(c.audio), dir.path(), QString::fromUtf8(c.audioName));
        if (*c.target)
            context.mergeOutputPath = dir.filePath(QString::fromUtf8(c.target));
        const QString video = context.filePath;
        const QString audio = *context.audioFilePath;

        const QList<PostProcessResult> results = mergeChain(services).execute(context);

        // The first attempt writes the target itself; only the Matroska fallback changes the name.
        const QString result = dir.filePath(QString::fromUtf8(c.result));
        ASSERT_EQ(results, QList<PostProcessResult>{
                               test::stepRecord(QStringLiteral("FFmpegMerge"), PostProcessResult::success(result))});
        EXPECT_EQ(context.filePath, result);
        EXPECT_EQ(context.audioFilePath, std::nullopt);
        EXPECT_EQ(streamCodecs(probeMedia(result)), c.codecs);
        // Inputs are gone unless they became the result; a failed first output is gone too.
        for (const QString &input : {video, audio})
            EXPECT_EQ(QFile::exists(input), input == result) << input.toStdString();
        if (*c.target && qstrcmp(c.target, c.result) != 0) {
            EXPECT_FALSE(QFile::exists(dir.filePath(QString::fromUtf8(c.target))));
        }
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QString::fromUtf8(c.result)});
    }
}

TEST(FFmpegMergePP, SkipsWithoutAudioAndFailsWhenNoContainerTakesTheStreams) {
    test::TestServices services;
    QTemporaryDir dir;
    PostProcessContext context;
    context.filePath = copyMediaFixture(QStringLiteral("video.mp4"), dir.path(), QStringLiteral("v.mp4"));
    const PostProcessContext before = context;
    EXPECT_EQ(FFmpegMergePP(services.services().tools).run(context),
              PostProcessResult::skipped(QStringLiteral("无音频文件路径")));
    EXPECT_EQ(context, before);

    // An "audio" file that is no media at all: both attempts fail, the inputs stay.
    const QString junk = dir.filePath(QStringLiteral("a.m4a"));
    QFile file(junk);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not media");
    file.close();
    context.audioFilePath = junk;
    context.mergeOutputPath = dir.filePath(QStringLiteral("clip.mp4"));
    EXPECT_EQ(mergeChain(services).execute(context),
              QList<PostProcessResult>{test::stepRecord(QStringLiteral("FFmpegMerge"),
                                                        PostProcessResult::failure(PostProcessError::mergeFailed()))});
    EXPECT_EQ(context.filePath, before.filePath);
    EXPECT_TRUE(QFile::exists(before.filePath));
    EXPECT_TRUE(QFile::exists(junk));
}

// A merge that cannot be made fails: a video without its sound is no result. Both inputs stay
// where they were, out of the temporary files, so a later start can merge them; no half-written
// output is left behind.
TEST(FFmpegMergePP, WithoutFFmpegOrWhenItFailsTheMergeFailsAndKeepsBothInputs) {
    // An ffmpeg that starts writing its output (the last argument) and then fails.
    const QString failingFFmpeg = QStringLiteral("for last; do :; done\nprintf 'partial' > \"$last\"\n"
                                                 "echo 'Conversion failed!' >&2\nexit 1\n");
    const struct {
        const char *name;
        bool ffmpegPresent;    // else: no ffmpeg anywhere on the tools' path
        const char *target;    // merge output; empty: merge into the video file itself
        PostProcessError error;
    } cases[] = {
        {"no ffmpeg", false, "clip.mp4", PostProcessError::ffmpegNotFound()},
        {"no ffmpeg, into the video", false, "", PostProcessError::ffmpegNotFound()},
        {"failing ffmpeg", true, "clip.mp4", PostProcessError::mergeFailed()},
        {"failing ffmpeg, into the video", true, "", PostProcessError::mergeFailed()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::TestServices services(QStringList{});
        if (c.ffmpegPresent)
            services.writeBinScript(QStringLiteral("ffmpeg"), failingFFmpeg);
        QTemporaryDir dir;
        PostProcessContext context;
        context.filePath = copyMediaFixture(QStringLiteral("video.mp4"), dir.path(), QStringLiteral("v.mp4"));
        context.audioFilePath = copyMediaFixture(QStringLiteral("audio.m4a"), dir.path(), QStringLiteral("a.m4a"));
        if (*c.target)
            context.mergeOutputPath = dir.filePath(QString::fromUtf8(c.target));
        const PostProcessContext before = context;

        EXPECT_EQ(mergeChain(services).execute(context),
                  QList<PostProcessResult>{
                      test::stepRecord(QStringLiteral("FFmpegMerge"), PostProcessResult::failure(c.error))});
        EXPECT_EQ(context, before);
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"a.m4a", "v.mp4"}));
        EXPECT_EQ(streamCodecs(probeMedia(context.filePath)), QStringList{QStringLiteral("video:h264")});
        EXPECT_EQ(streamCodecs(probeMedia(*context.audioFilePath)), QStringList{QStringLiteral("audio:aac")});
    }
}

} // namespace
} // namespace tarvio
