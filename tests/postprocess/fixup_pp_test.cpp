/*
 * Runs the container repair step on real media and checks the file it leaves behind. The first
 * test copies a generated fixture into a fresh folder for each container type, runs the step in
 * place, and compares ffprobe's report and the raw bytes with what was read beforehand. The second
 * test feeds inputs the step has to decline and checks the stated reason and that the bytes on
 * disk stay the same. The order of MP4 boxes is read straight from the bytes, because moving the
 * index in front of the media data is what the repair is about there.
 */
#include "postprocess/fixup_pp.h"

#include "media_fixtures.h"
#include "support/test_services.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using test::copyMediaFixture;
using test::formatName;
using test::probeMedia;
using test::streamCodecs;

// The top-level box types of an MP4-family file, in file order.
QStringList topLevelBoxes(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    QStringList boxes;
    qint64 offset = 0;
    // A box starts with an 8-byte header: a big-endian 32-bit size, then four type characters. The
    // size counts the header too, so a 32-byte box at offset 0 puts the next header at offset 32.
    while (offset + 8 <= bytes.size()) {
        quint64 size = qFromBigEndian<quint32>(bytes.constData() + offset);
        boxes << QString::fromLatin1(bytes.mid(offset + 4, 4));
        // A size of 1 means that the real length is the 64-bit number right after the type.
        if (size == 1 && offset + 16 <= bytes.size())
            size = qFromBigEndian<quint64>(bytes.constData() + offset + 8);
        // A size of 0 means the box runs to the end of the file. Stopping on anything below the
        // header's own 8 bytes also keeps the loop from standing still.
        if (size < 8)
            break;
        offset += static_cast<qint64>(size);
    }
    return boxes;
}

// A file that cannot be opened reads as empty, so a missing path compares equal before and after a
// run.
QByteArray contents(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(FixupPP, RemuxesInPlaceWithTheIndexInFront) {
    // The label has two uses: "faststart" selects the MP4 checks, and otherwise it is the document
    // type expected in the EBML header. The upper-case MOV name must be handled like a lower-case
    // one.
    const struct {
        const char *fixture;
        const char *fileName;
        const char *label;
        const char *format;  // ffprobe's format name afterwards
    } cases[] = {
        {"av.mp4", "movie.mp4", "faststart", "mov,mp4,m4a,3gp,3g2,mj2"},
        {"av.mp4", "movie.MOV", "faststart", "mov,mp4,m4a,3gp,3g2,mj2"},
        {"audio.m4a", "song.m4a", "faststart", "mov,mp4,m4a,3gp,3g2,mj2"},
        {"av.mkv", "movie.mkv", "matroska", "matroska,webm"},
        {"av.webm", "movie.webm", "webm", "matroska,webm"},
    };
    test::TestServices services;
    const FixupPP fixup(services.services().tools);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fileName);
        QTemporaryDir dir;
        PostProcessContext context;
        context.filePath = copyMediaFixture(QString::fromUtf8(c.fixture), dir.path(), QString::fromUtf8(c.fileName));
        // Read before the run, because the step rewrites the same path and the old stream list
        // would be gone.
        const QStringList codecsBefore = streamCodecs(probeMedia(context.filePath));
        const bool mp4Family = QString::fromUtf8(c.label) == QLatin1String("faststart");
        if (mp4Family) {  // ffmpeg writes the index last unless asked otherwise
            // Makes sure the fixture needs the repair. If the index were already in front, the
            // check after the run would pass even for a step that did nothing.
            ASSERT_GT(topLevelBoxes(context.filePath).indexOf(QStringLiteral("moov")),
                      topLevelBoxes(context.filePath).indexOf(QStringLiteral("mdat")));
        }

        EXPECT_EQ(fixup.run(context), PostProcessResult::success(dir.filePath(QString::fromUtf8(c.fileName))));

        const QJsonObject probe = probeMedia(context.filePath);
        EXPECT_EQ(context.filePath, dir.filePath(QString::fromUtf8(c.fileName)));
        EXPECT_EQ(formatName(probe), QString::fromUtf8(c.format));
        EXPECT_EQ(streamCodecs(probe), codecsBefore);
        if (mp4Family) {
            const QStringList boxes = topLevelBoxes(context.filePath);
            EXPECT_LT(boxes.indexOf(QStringLiteral("moov")), boxes.indexOf(QStringLiteral("mdat"))) << boxes.join(' ').toStdString();
        } else {  // the muxer that rewrote the file names itself in the EBML header's document type
            QFile file(context.filePath);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            // ffprobe reports "matroska,webm" for both kinds, so only these leading bytes tell a
            // WebM file from a Matroska one.
            EXPECT_TRUE(file.read(64).contains(c.label));
        }
        // The folder must hold just the repaired file, with no temporary output beside it.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QString::fromUtf8(c.fileName)});
    }
}

TEST(FixupPP, SkipsAndKeepsTheFileWhenItCannotRepairIt) {
    test::TestServices services;
    // The empty list leaves these services without an FFmpeg, which the last case relies on.
    test::TestServices withoutFFmpeg(QStringList{});
    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("broken.mp4"));
    {
        // The inner scope closes the file, so its bytes are on disk before the step reads them.
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not an mp4 file at all");
    }
    // This and the next copy hold sound Matroska data under names without a repairable extension,
    // so the skip has to come from the name and not from the content.
    const QString avi = copyMediaFixture(QStringLiteral("av.mkv"), dir.path(), QStringLiteral("clip.avi"));
    const QString bare = copyMediaFixture(QStringLiteral("av.mkv"), dir.path(), QStringLiteral("clip"));
    const QString good = copyMediaFixture(QStringLiteral("av.mkv"), dir.path(), QStringLiteral("good.mkv"));

    const struct {
        QString path;
        bool withFFmpeg;
        QString reason;
    } cases[] = {
        {broken, true, QStringLiteral("FFmpeg fixup(faststart) 未生成输出文件，保留原文件")},
        {avi, true, QStringLiteral("非需修复容器类型: avi")},
        {bare, true, QStringLiteral("非需修复容器类型: ")},
        {dir.filePath(QStringLiteral("gone.mp4")), true, QStringLiteral("文件不存在")},
        {good, false, QStringLiteral("未找到 FFmpeg，跳过容器修复")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const QByteArray before = contents(c.path);
        PostProcessContext context;
        context.filePath = c.path;
        // Both operands are lvalues of one type, so the conditional picks one of the two service
        // sets without copying it.
        const FixupPP fixup((c.withFFmpeg ? services : withoutFFmpeg).services().tools);
        EXPECT_EQ(fixup.run(context), PostProcessResult::skipped(c.reason));
        EXPECT_EQ(contents(c.path), before);
        EXPECT_FALSE(QFile::exists(c.path + QStringLiteral(".fixup.tmp")));
    }
}

} // namespace
} // namespace tarvio
