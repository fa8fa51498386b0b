/*
 * Covers two steps that store a download's details: one writes container tags through ffmpeg, the
 * other sets extended attributes on the file. The argument list is checked as plain data first,
 * then real fixtures are tagged and probed. Tagging is treated as optional: when ffmpeg is missing
 * or fails, the step still reports success, so these tests compare the file's bytes to see that
 * nothing was changed.
 */
#include "postprocess/embed_metadata_pp.h"

#include "media_fixtures.h"
#include "postprocess/xattr_metadata_pp.h"
#include "support/test_services.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/xattr.h>

namespace tarvio {
namespace {

using test::copyMediaFixture;
using test::formatTag;
using test::probeMedia;

// A file that cannot be opened reads as empty, so a comparison tells something only against
// contents known not to be empty.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(EmbedMetadataPP, ArgumentsCarryOnlyTheTagsThatHaveValues) {
    using DownloadPostprocessPipeline::embedMetadataArguments;
    // "-map 0" takes all streams, "-map -0:d?" removes data streans and tolerates there being
    // none, and "-c copy" avoids encoding again. In the second call the empty author still gives
    // "artist=", while a duration of 0, an empty site key and an absent video id add nothing.
    EXPECT_EQ(embedMetadataArguments(QStringLiteral("/d/a.mp4"), QStringLiteral("/d/a.meta.mp4"), QStringLiteral("T"),
                                     QStringLiteral("A"), 5000, QStringLiteral("s"), QStringLiteral("v")),
              (QStringList{"-y", "-i", "/d/a.mp4", "-map", "0", "-map", "-0:d?", "-metadata", "title=T", "-metadata", "artist=A", "-metadata",
                           "duration_ms=5000", "-metadata", "site=s", "-metadata", "video_id=v", "-c", "copy",
                           "/d/a.meta.mp4"}));
    // A title from a page stays one argument, whatever it holds.
    EXPECT_EQ(embedMetadataArguments(QStringLiteral("/d/a.mp4"), QStringLiteral("/d/a.meta.mp4"),
                                     QStringLiteral("-i x; rm -rf / =\n"), QString(), 0, QString(), std::nullopt),
              (QStringList{"-y", "-i", "/d/a.mp4", "-map", "0", "-map", "-0:d?", "-metadata", "title=-i x; rm -rf / =\n", "-metadata", "artist=", "-c",
                           "copy", "/d/a.meta.mp4"}));
}

TEST(EmbedMetadataPP, WritesContainerTagsInPlace) {
    const QString title = QStringLiteral("Täst = one; #1 \\ \"quoted\"\nsecond line");
    const struct {
        const char *fixture;
        // The upper-case extension in one case must be accepted, and the file must keep its name
        // exactly.
        const char *fileName;
        bool customTags;  // MP4 keeps only the tags it knows
    } cases[] = {
        {"av.mkv", "clip.mkv", true},
        {"av.mp4", "clip.MP4", false},
    };
    test::TestServices services;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fileName);
        QTemporaryDir dir;
        PostProcessContext context;
        context.filePath = copyMediaFixture(QString::fromUtf8(c.fixture), dir.path(), QString::fromUtf8(c.fileName));
        context.title = title;
        context.author = QStringLiteral("作者");
        context.durationMs = 2000;
        context.siteKey = QStringLiteral("vimeo");
        context.videoId = QStringLiteral("abc123");

        EXPECT_EQ(EmbedMetadataPP(services.services().tools).run(context),
                  PostProcessResult::success(context.filePath));

        const QJsonObject probe = probeMedia(context.filePath);
        EXPECT_EQ(formatTag(probe, QStringLiteral("title")), title);
        EXPECT_EQ(formatTag(probe, QStringLiteral("artist")), QStringLiteral("作者"));
        // For MP4 nothing is asserted about these three tags, neither their presence nor their
        // absence.
        if (c.customTags) {
            EXPECT_EQ(formatTag(probe, QStringLiteral("duration_ms")), QStringLiteral("2000"));
            EXPECT_EQ(formatTag(probe, QStringLiteral("site")), QStringLiteral("vimeo"));
            EXPECT_EQ(formatTag(probe, QStringLiteral("video_id")), QStringLiteral("abc123"));
        }
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QString::fromUtf8(c.fileName)});
    }
}

TEST(EmbedMetadataPP, NeverFailsAndLeavesTheFileWhenItCannotEmbed) {
    test::TestServices services;
    const EmbedMetadataPP step(services.services().tools);
    QTemporaryDir dir;
    PostProcessContext context;
    context.filePath = copyMediaFixture(QStringLiteral("av.mkv"), dir.path(), QStringLiteral("clip.mkv"));
    // A missing title skips the step even though the file is good and ffmpeg is there.
    EXPECT_EQ(step.run(context), PostProcessResult::skipped(QStringLiteral("无标题信息")));

    context.title = QStringLiteral("T");
    const QByteArray before = contents(context.filePath);
    {
        test::TestServices withoutFFmpeg(QStringList{});
        // Unlike the chapter step, which reports a skip without ffmpeg, this one reports success,
        // so only the unchanged bytes show that nothing was embedded.
        EXPECT_EQ(EmbedMetadataPP(withoutFFmpeg.services().tools).run(context),
                  PostProcessResult::success(context.filePath));
        EXPECT_EQ(contents(context.filePath), before);
    }

    const QString broken = dir.filePath(QStringLiteral("broken.mkv"));
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not media");
    file.close();
    context.filePath = broken;
    EXPECT_EQ(step.run(context), PostProcessResult::success(broken));
    EXPECT_EQ(contents(broken), QByteArray("not media"));
    // A failed ffmpeg run must not leave its partial output beside the two files.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{"broken.mkv", "clip.mkv"}));
}

// Gives no value for an absent attribute and for any other error alike, including a value longer
// than the buffer, which getxattr refuses instead of cutting short.
std::optional<QByteArray> readXAttr(const QString &path, const char *name) {
    char buffer[4096];
    const ssize_t size = ::getxattr(QFile::encodeName(path).constData(), name, buffer, sizeof buffer);
    if (size < 0)
        return std::nullopt;
    // The size is passed on because getxattr adds no terminating zero.
    return QByteArray(buffer, size);
}

TEST(XAttrMetadataPP, WritesTheNonEmptyValuesAsUserAttributes) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clip.mp4"));
    {
        // The scope closes the file, which writes out its byte before the step looks at it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    PostProcessContext context;
    context.filePath = dir.filePath(QStringLiteral("gone.mp4"));
    // The context has neither a file nor metadata at this point; the answer names the file, so
    // that is checked first.
    EXPECT_EQ(XAttrMetadataPP().run(context), PostProcessResult::skipped(QStringLiteral("文件不存在")));
    context.filePath = path;
    EXPECT_EQ(XAttrMetadataPP().run(context), PostProcessResult::skipped(QStringLiteral("无可写入的元数据")));

    // No title: the author and the site key are still written.
    context.author = QStringLiteral("作者 A");
    context.siteKey = QStringLiteral("vimeo");
    const PostProcessResult result = XAttrMetadataPP().run(context);
    // The test sets an attribute itself to learn whether the file system takes them, and then
    // decides which result was right.
    if (::setxattr(QFile::encodeName(path).constData(), "user.tarvio.probe", "1", 1, 0) != 0) {
        // This file system refuses user attributes: the step only has nothing to show for it.
        EXPECT_EQ(result, PostProcessResult::skipped(QStringLiteral("无可写入的元数据")));
        return;
    }
    EXPECT_EQ(result, PostProcessResult::success(path));
    // An empty title leaves no attribute at all, rather than one with an empty value.
    EXPECT_EQ(readXAttr(path, "user.dublincore.title"), std::nullopt);
    EXPECT_EQ(readXAttr(path, "user.dublincore.creator"), QStringLiteral("作者 A").toUtf8());
    EXPECT_EQ(readXAttr(path, "user.xdg.origin.url"), QByteArray("vimeo"));

    context.title = QStringLiteral("Title");
    // Runs over the attributes already set, so writing them again must succeed too.
    EXPECT_EQ(XAttrMetadataPP().run(context), PostProcessResult::success(path));
    EXPECT_EQ(readXAttr(path, "user.dublincore.title"), QByteArray("Title"));
}

} // namespace
} // namespace tarvio
