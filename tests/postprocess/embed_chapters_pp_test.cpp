/*
 * Checks how chapter lists become an ffmpeg metadata file and how they end up in real media. The
 * first test compares the generated text alone; the others copy small fixtures into a temporary
 * folder, run one step or a whole chain on a PostProcessContext, and read the result back with a
 * probe. The context carries the state: steps take the file path, chapters and duration from it,
 * and the chain updates its path. The folder listing is compared as well, so a leftover working
 * file fails a test.
 */
#include "postprocess/embed_chapters_pp.h"

#include "media_fixtures.h"
#include "postprocess/embed_metadata_pp.h"
#include "postprocess/ffmpeg_merge_pp.h"
#include "postprocess/fixup_pp.h"
#include "postprocess/post_processor_chain.h"
#include "postprocess/sponsor_block_pp.h"
#include "postprocess/xattr_metadata_pp.h"
#include "support/test_services.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using DownloadPostprocessPipeline::chapterMetadataContent;
using test::copyMediaFixture;
using test::formatTag;
using test::probeMedia;
using test::streamCodecs;

TEST(EmbedChaptersPP, MetadataFileContent) {
    const struct {
        QList<VideoChapter> chapters;
        // Gives the last chapter its end, but only when it lies past that chapter's start: 4000
        // against a start of 5000 is passed over for the chapter's own 9000.
        qint64 durationMs;
        QString text;
    } cases[] = {
        // A chapter ends where the next begins, whatever its own end says.
        {{{QStringLiteral("Intro"), 0, 60000}, {QStringLiteral("Main"), 65000, std::nullopt}},
         300000,
         QStringLiteral(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=65000\ntitle=Intro\n"
                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=65000\nEND=300000\ntitle=Main\n")},
        // No END before its START: a duration that does not reach past the last start gives way
        // to the chapter's own end, and without one the chapter is empty.
        {{{QStringLiteral("Last"), 5000, std::nullopt}},
         0,
         QStringLiteral(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=5000\ntitle=Last\n")},
        {{{QStringLiteral("Last"), 5000, 9000}},
         4000,
         QStringLiteral(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=9000\ntitle=Last\n")},
        {{{QStringLiteral("Last"), 5000, 1000}},
         0,
         QStringLiteral(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=5000\ntitle=Last\n")},
        // Out of order: written in time order, so no chapter ends at an earlier start.
        {{{QStringLiteral("B"), 7000, std::nullopt},
          {QStringLiteral("A"), 0, std::nullopt},
          {QStringLiteral("A2"), 0, std::nullopt}},
         9000,
         QStringLiteral(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=0\ntitle=A\n"
                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=7000\ntitle=A2\n"
                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=7000\nEND=9000\ntitle=B\n")},
        // A title cannot start a line, a key or a comment of its own.
        {{{QStringLiteral("a=b;c#d\\e\n[CHAPTER]\nSTART=9%1") + QChar(0) + QStringLiteral("z"), 0, std::nullopt}},
         10,
         QStringLiteral(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=10\n"
                        "title=a\\=b\\;c\\#d\\\\e\\\n[CHAPTER]\\\nSTART\\=9%1z\n")},
        {{}, 100, QStringLiteral(";FFMETADATA1\n")},
    };
    // In the out-of-order case A and A2 both start at 0 and keep their given order, so A is empty
    // (0 to 0) and A2 runs to B's start at 7000. In the awkward title each newline stays, with a
    // backslash before it, the zero character is dropped and the percent sign passes unchanged.
    for (const auto &c : cases)
        EXPECT_EQ(chapterMetadataContent(c.chapters, c.durationMs), c.text);
}

// One chapter read back from a file, in whole milliseconds. The defaulted equality covers start,
// end and title, so complete lists can be compared in one expectation.
struct ProbedChapter {
    qint64 startMs = 0;
    qint64 endMs = 0;
    QString title;
    friend bool operator==(const ProbedChapter &, const ProbedChapter &) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ProbedChapter. Without it a failed comparison would print raw bytes instead of, say, "0-1000
// Intro".
void PrintTo(const ProbedChapter &chapter, std::ostream *os) {
    *os << chapter.startMs << "-" << chapter.endMs << " " << chapter.title.toStdString();
}

// A probe without a "chapters" array gives an empty list, and a chapter without a title tag gets
// an empty title, so missing data shows up as a mismatch in the caller.
std::vector<ProbedChapter> probedChapters(const QJsonObject &probe) {
    std::vector<ProbedChapter> chapters;
    for (const QJsonValue &value : probe.value(QStringLiteral("chapters")).toArray()) {
        const QJsonObject chapter = value.toObject();
        chapters.push_back({qRound64(chapter.value(QStringLiteral("start_time")).toString().toDouble() * 1000),
                            qRound64(chapter.value(QStringLiteral("end_time")).toString().toDouble() * 1000),
                            chapter.value(QStringLiteral("tags")).toObject().value(QStringLiteral("title")).toString()});
    }
    return chapters;
}

// A whole chain over a split download: merge, tags, chapters, container repair and file
// attributes; each later step keeps what the earlier ones wrote.
TEST(EmbedChaptersPP, ChainEmbedsChaptersAndKeepsEarlierTags) {
    const QString awkward = QStringLiteral("Chapter 2: a=b; #c \\ d\nnext");
    test::TestServices services;
    const auto &tools = services.services().tools;
    for (const char *target : {"clip.mkv", "clip.mp4"}) {
        SCOPED_TRACE(target);
        QTemporaryDir dir;
        PostProcessContext context;
        context.filePath = copyMediaFixture(QStringLiteral("video.mp4"), dir.path(), QStringLiteral("v.mp4"));
        context.audioFilePath = copyMediaFixture(QStringLiteral("audio.m4a"), dir.path(), QStringLiteral("a.m4a"));
        context.mergeOutputPath = dir.filePath(QString::fromUtf8(target));
        context.title = QStringLiteral("The title");
        context.author = QStringLiteral("Someone");
        context.durationMs = 2000;
        context.siteKey = QStringLiteral("vimeo");
        // Neither chapter has an end of its own: the first gets its end from the second's start at
        // 1000, the second from durationMs, 2000.
        context.chapters = {{QStringLiteral("Intro"), 0, std::nullopt}, {awkward, 1000, std::nullopt}};

        // Merging has to come first, because it makes the single file that the later steps work
        // on.
        const PostProcessorChain chain{{std::make_shared<FFmpegMergePP>(tools),
                                        std::make_shared<EmbedMetadataPP>(tools),
                                        std::make_shared<EmbedChaptersPP>(tools), std::make_shared<FixupPP>(tools),
                                        std::make_shared<XAttrMetadataPP>()}};
        const QString output = dir.filePath(QString::fromUtf8(target));
        // Changes the context: filePath goes in naming the video-only copy and must come out
        // naming the merged file, which each of the five records also reports.
        EXPECT_EQ(chain.execute(context),
                  (QList<PostProcessResult>{
                      test::stepRecord(QStringLiteral("FFmpegMerge"), PostProcessResult::success(output)),
                      test::stepRecord(QStringLiteral("EmbedMetadata"), PostProcessResult::success(output)),
                      test::stepRecord(QStringLiteral("EmbedChapters"), PostProcessResult::success(output)),
                      test::stepRecord(QStringLiteral("Fixup"), PostProcessResult::success(output)),
                      test::stepRecord(QStringLiteral("XAttrMetadata"), PostProcessResult::success(output))}));

        const QJsonObject probe = probeMedia(context.filePath);
        EXPECT_EQ(context.filePath, dir.filePath(QString::fromUtf8(target)));
        // MP4 carries its chapters in an extra text track as well.
        EXPECT_EQ(streamCodecs(probe).mid(0, 2), (QStringList{"video:h264", "audio:aac"}));
        // Both tags were written before the chapter step ran, so they show that embedding chapters
        // does not replace the metadata already in the file.
        EXPECT_EQ(formatTag(probe, QStringLiteral("title")), QStringLiteral("The title"));
        EXPECT_EQ(formatTag(probe, QStringLiteral("artist")), QStringLiteral("Someone"));
        EXPECT_EQ(probedChapters(probe),
                  (std::vector<ProbedChapter>{{0, 1000, QStringLiteral("Intro")}, {1000, 2000, awkward}}));
        // The two inputs were in this folder too; they must be gone, along with any working file
        // of the five steps.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QString::fromUtf8(target)});
    }
}

// The record does not always know the duration (0): the last chapter then ends where the file
// does, for the chapter step and for SponsorBlock marks alike.
TEST(EmbedChaptersPP, UnknownDurationEndsTheLastChapterWithTheFile) {
    test::TestServices services;
    const auto &tools = services.services().tools;
    // Falls inside "Body", which starts at 0.5 s. The marks therefore cut the timeline at 1.0 and
    // 1.5 s: Intro from 0, Body from 0.5, the sponsor chapter from 1.0 and the closing one from
    // 1.5 to the end of the file.
    const SponsorBlockSegment sponsor{QStringLiteral("sponsor"), 1.0, 1.5};
    const struct {
        const char *name;
        std::shared_ptr<const PostProcessor> step;
        QStringList titles;
    } cases[] = {
        {"chapters", std::make_shared<EmbedChaptersPP>(tools), {"Intro", "Body"}},
        {"SponsorBlock marks",
         std::make_shared<SponsorBlockMarkPP>(tools, QList<SponsorBlockSegment>{sponsor}),
         {"Intro", "Body", "[SponsorBlock] Sponsor", "[SponsorBlock End]"}},
    };
    for (const auto &c : cases) {
        for (const char *file : {"av.mkv", "av.mp4"}) {
            SCOPED_TRACE(std::string(c.name) + " in " + file);
            QTemporaryDir dir;
            PostProcessContext context;
            context.filePath = copyMediaFixture(QString::fromUtf8(file), dir.path(), QString::fromUtf8(file));
            // Measured on the fresh copy before the step runs, so the expected end does not depend
            // on what the step writes.
            const qint64 fileEndMs =
                qRound64(probeMedia(context.filePath).value(QStringLiteral("format")).toObject()
                             .value(QStringLiteral("duration")).toString().toDouble() * 1000);
            // The closing SponsorBlock chapter starts at 1500 ms; a fixture no longer than that
            // would leave it nothing to cover.
            ASSERT_GT(fileEndMs, 1500);
            context.durationMs = 0;
            context.chapters = {{QStringLiteral("Intro"), 0, std::nullopt}, {QStringLiteral("Body"), 500, std::nullopt}};

            EXPECT_EQ(c.step->run(context), PostProcessResult::success(context.filePath));
            const std::vector<ProbedChapter> chapters = probedChapters(probeMedia(context.filePath));
            QStringList titles;
            for (const ProbedChapter &chapter : chapters) {
                titles.append(chapter.title);
                EXPECT_LE(chapter.startMs, chapter.endMs) << chapter.title.toStdString();
            }
            EXPECT_EQ(titles, c.titles);
            // Calling back() on an empty vector is undefined, so the test has to stop here rather
            // than merely record a failure.
            ASSERT_FALSE(chapters.empty());
            // The container rounds times to its own clock.
            EXPECT_NEAR(chapters.back().endMs, fileEndMs, 50);
            EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QString::fromUtf8(file)});
        }
    }
}

// Chapters that cannot be written fail the step (the chain stops there) and leave the file and
// the folder as they were; without ffmpeg the step is skipped and the chain goes on.
TEST(EmbedChaptersPP, FailsWhenFFmpegFailsAndSkipsWithoutIt) {
    test::TestServices services;
    // Built from an empty list, these services offer no ffmpeg, which leads to the skipped results
    // below.
    test::TestServices withoutFFmpeg(QStringList{});
    QTemporaryDir dir;
    PostProcessContext context;
    context.filePath = copyMediaFixture(QStringLiteral("av.mkv"), dir.path(), QStringLiteral("clip.mkv"));
    // ffmpeg is available here; the empty chapter list alone makes the step skip.
    EXPECT_EQ(EmbedChaptersPP(services.services().tools).run(context),
              PostProcessResult::skipped(QStringLiteral("无章节信息")));

    // The file exists but is no media, so ffmpeg does start and then fails. That is a different
    // path from having no ffmpeg at all.
    const QString broken = dir.filePath(QStringLiteral("broken.mp4"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not media");
    file.close();
    context.filePath = broken;
    context.chapters = {{QStringLiteral("Intro"), 0, std::nullopt}};
    // Shared by both steps: the SponsorBlock step reports a failed write with the same error and
    // text as the chapter step.
    const PostProcessResult failed =
        PostProcessResult::failure(PostProcessError::ffmpegFailed(QStringLiteral("章节嵌入失败")));
    const QList<SponsorBlockSegment> segments{{QStringLiteral("sponsor"), 1.0, 1.5}};
    EXPECT_EQ(EmbedChaptersPP(services.services().tools).run(context), failed);
    EXPECT_EQ(SponsorBlockMarkPP(services.services().tools, segments).run(context), failed);
    EXPECT_EQ(EmbedChaptersPP(withoutFFmpeg.services().tools).run(context),
              PostProcessResult::skipped(QStringLiteral("未找到 FFmpeg，跳过章节嵌入")));
    EXPECT_EQ(SponsorBlockMarkPP(withoutFFmpeg.services().tools, segments).run(context),
              PostProcessResult::skipped(QStringLiteral("未找到 FFmpeg，跳过 SponsorBlock 标记")));
    // The same QFile opens its path again, so it reads whatever stands there after four runs, two
    // of which failed in ffmpeg.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("not media"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"broken.mp4", "clip.mkv"}));

    // In a chain the failure stops the steps after it.
    PostProcessContext chained = context;
    // With a title the metadata step would have work to do and would add a record of its own, even
    // for a file that ffmpeg cannot read. A list with just the chapter step's record therefore
    // shows that it never ran.
    chained.title = QStringLiteral("A title");
    const PostProcessorChain chain{{std::make_shared<EmbedChaptersPP>(services.services().tools),
                                    std::make_shared<EmbedMetadataPP>(services.services().tools)}};
    EXPECT_EQ(chain.execute(chained),
              QList<PostProcessResult>{test::stepRecord(QStringLiteral("EmbedChapters"), failed)});
}

} // namespace
} // namespace tarvio
