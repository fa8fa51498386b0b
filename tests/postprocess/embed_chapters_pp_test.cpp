#include "postprocess/embed_chapters_pp.h"

#include "media_fixtures.h"
#include "postprocess/embed_metadata_pp.h"
#include "postprocess/ffmpeg_merge_pp.h"
#include "postprocess/fixup_pp.h"
#include "postprocess/post_processor_chain.h"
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
        qint64 durationMs;
        QString text;
    } cases[] = {
        // A chapter ends where the next begins, whatever its own end says.
        {{{QStringLiteral("Intro"), 0, 60000}, {QStringLiteral("Main"), 65000, std::nullopt}},
         300000,
         QStringLiteral(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=65000\ntitle=Intro\n"
                        "[CHAPTER]\nTIMEBASE=1/1000\nSTART=65000\nEND=300000\ntitle=Main\n")},
        {{{QStringLiteral("Last"), 5000, std::nullopt}},
         0,
         QStringLiteral(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=5000\nEND=0\ntitle=Last\n")},
        // A title cannot start a line, a key or a comment of its own.
        {{{QStringLiteral("a=b;c#d\\e\n[CHAPTER]\nSTART=9%1") + QChar(0) + QStringLiteral("z"), 0, std::nullopt}},
         10,
         QStringLiteral(";FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=10\n"
                        "title=a\\=b\\;c\\#d\\\\e\\\n[CHAPTER]\\\nSTART\\=9%1z\n")},
        {{}, 100, QStringLiteral(";FFMETADATA1\n")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chapterMetadataContent(c.chapters, c.durationMs), c.text);
}

struct ProbedChapter {
    qint64 startMs = 0;
    qint64 endMs = 0;
    QString title;
    friend bool operator==(const ProbedChapter &, const ProbedChapter &) = default;
};

void PrintTo(const ProbedChapter &chapter, std::ostream *os) {
    *os << chapter.startMs << "-" << chapter.endMs << " " << chapter.title.toStdString();
}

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
        context.chapters = {{QStringLiteral("Intro"), 0, std::nullopt}, {awkward, 1000, std::nullopt}};

        const PostProcessorChain chain{{std::make_shared<FFmpegMergePP>(tools),
                                        std::make_shared<EmbedMetadataPP>(tools),
                                        std::make_shared<EmbedChaptersPP>(tools), std::make_shared<FixupPP>(tools),
                                        std::make_shared<XAttrMetadataPP>()}};
        const QList<PostProcessResult> results = chain.execute(context);
        for (const PostProcessResult &result : results)
            EXPECT_FALSE(result.isFailure());
        EXPECT_EQ(results.size(), 5);
        EXPECT_TRUE(context.logs.contains(QStringLiteral("[PP] 已嵌入 2 个章节")));

        const QJsonObject probe = probeMedia(context.filePath);
        EXPECT_EQ(context.filePath, dir.filePath(QString::fromUtf8(target)));
        // MP4 carries its chapters in an extra text track as well.
        EXPECT_EQ(streamCodecs(probe).mid(0, 2), (QStringList{"video:h264", "audio:aac"}));
        EXPECT_EQ(formatTag(probe, QStringLiteral("title")), QStringLiteral("The title"));
        EXPECT_EQ(formatTag(probe, QStringLiteral("artist")), QStringLiteral("Someone"));
        EXPECT_EQ(probedChapters(probe),
                  (std::vector<ProbedChapter>{{0, 1000, QStringLiteral("Intro")}, {1000, 2000, awkward}}));
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QString::fromUtf8(target)});
    }
}

TEST(EmbedChaptersPP, SkipsWithoutChaptersAndLeavesNoHelperFilesOnFailure) {
    test::TestServices services;
    const EmbedChaptersPP step(services.services().tools);
    QTemporaryDir dir;
    PostProcessContext context;
    context.filePath = copyMediaFixture(QStringLiteral("av.mkv"), dir.path(), QStringLiteral("clip.mkv"));
    EXPECT_EQ(step.run(context), PostProcessResult::skipped(QStringLiteral("无章节信息")));

    const QString broken = dir.filePath(QStringLiteral("broken.mp4"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not media");
    file.close();
    context.filePath = broken;
    context.chapters = {{QStringLiteral("Intro"), 0, std::nullopt}};
    EXPECT_EQ(step.run(context), PostProcessResult::success());
    EXPECT_EQ(context.logs, QStringList{QStringLiteral("[PP] 已嵌入 1 个章节")});
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("not media"));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"broken.mp4", "clip.mkv"}));
}

} // namespace
} // namespace tarvio
