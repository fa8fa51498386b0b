/*
 * Runs the transcode step with real media and ffmpeg and checks what it leaves behind: the
 * recorded result, the file path in the context, the codecs of that file and the contents of the
 * folder. One table covers success, skip and failure through a PostProcessorChain, each case in
 * its own temporary folder. A separate test calls the step directly without ffmpeg.
 */
#include "postprocess/transcode_pp.h"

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

TEST(TranscodePP, ReencodesIntoTheTargetOrFailsWithoutLeftovers) {
    const struct {
        const char *fixture;
        const char *fileName;
        const char *target;
        // A success is written without its output path, because the temporary folder is not known
        // until the loop runs.
        PostProcessResult expected;
        const char *result;  // the context's file afterwards
        QStringList codecs;  // of the result
    } cases[] = {
        {"av.webm", "show.webm", "mp4", PostProcessResult::success({}), "show.mp4", {"video:h264", "audio:aac"}},
        // Matroska keeps the audio stream as it was.
        {"av.webm", "show.webm", "mkv", PostProcessResult::success({}), "show.mkv", {"video:h264", "audio:vorbis"}},
        {"av.mp4", "show.mp4", "MP4", PostProcessResult::skipped(QStringLiteral("已是目标格式")), "show.mp4",
         {"video:h264", "audio:aac"}},
        {"av.mp4", "show.mp4", "", PostProcessResult::skipped(QStringLiteral("未指定目标格式")), "show.mp4",
         {"video:h264", "audio:aac"}},
        // WebM cannot hold H.264.
        {"av.mp4", "show.mp4", "webm", PostProcessResult::failure(PostProcessError::transcodeFailed()), "show.mp4",
         {"video:h264", "audio:aac"}},
    };
    test::TestServices services;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fileName) + " -> " + c.target);
        QTemporaryDir dir;
        PostProcessContext context;
        context.filePath = copyMediaFixture(QString::fromUtf8(c.fixture), dir.path(), QString::fromUtf8(c.fileName));

        const QList<PostProcessResult> results =
            PostProcessorChain{{std::make_shared<TranscodePP>(services.services().tools, QString::fromUtf8(c.target))}}
                .execute(context);

        // A transcode's record names the file it wrote.
        PostProcessResult expected = test::stepRecord(QStringLiteral("Transcode"), c.expected);
        // Completes the expected record: show.webm to mp4 must name show.mp4 inside this case's
        // folder. Skips and failures keep the record as it is in the table.
        if (expected.kind == PostProcessResult::Kind::success)
            expected.output = dir.filePath(QString::fromUtf8(c.result));
        EXPECT_EQ(results, QList<PostProcessResult>{expected});
        EXPECT_EQ(context.filePath, dir.filePath(QString::fromUtf8(c.result)));
        // For skipped and failed cases this probes the original file, proving that it still has
        // its streams.
        EXPECT_EQ(streamCodecs(probeMedia(context.filePath)), c.codecs);
        // The source is deleted after a transcode, a failed output never stays.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QString::fromUtf8(c.result)});
    }
}

TEST(TranscodePP, MissingFFmpegFails) {
    test::TestServices withoutFFmpeg(QStringList{});
    QTemporaryDir dir;
    PostProcessContext context;
    context.filePath = copyMediaFixture(QStringLiteral("av.webm"), dir.path(), QStringLiteral("show.webm"));
    // A missing ffmpeg is reported as transcodeFailed, the same error as a container that refuses
    // the codec. The context must go on naming the source, since no new file replaced it.
    EXPECT_EQ(TranscodePP(withoutFFmpeg.services().tools, QStringLiteral("mp4")).run(context),
              PostProcessResult::failure(PostProcessError::transcodeFailed()));
    EXPECT_EQ(context.filePath, dir.filePath(QStringLiteral("show.webm")));
}

} // namespace
} // namespace tarvio
