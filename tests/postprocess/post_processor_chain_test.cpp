/*
 * Drives PostProcessorChain::execute with fake steps whose outcomes are fixed, so the order of
 * runs, the recorded results and the cleanup can be checked without real media work. The steps
 * share one list of names that shows which of them ran, while small files in a temporary folder
 * show what the chain deletes. Pausing is simulated by a step that cancels the token the context
 * also points to. The last test stands apart and compares error values with their description
 * texts.
 */
#include "postprocess/post_processor_chain.h"

#include "media_fixtures.h"
#include "platform/cancellation_token.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tarvio {
namespace {

using test::stepRecord;

// A step with a fixed outcome that records its run and, optionally, a temporary file.
class ScriptedStep final : public PostProcessor {
public:
    // The log is shared because the chain owns the steps while the test reads the list after
    // execute returns. An empty temporaryFile means the step registers nothing.
    ScriptedStep(QString name, PostProcessResult result, std::shared_ptr<QStringList> ran, QString temporaryFile = {})
        : m_name(std::move(name)), m_result(std::move(result)), m_ran(std::move(ran)),
          m_temporaryFile(std::move(temporaryFile)) {}
    QString name() const override { return m_name; }
    PostProcessResult run(PostProcessContext &context) const override {
        // Logged before the outcome is returned, so a failing step shows up too. The method is
        // const, which still allows changing the list behind the pointer.
        m_ran->append(m_name);
        if (!m_temporaryFile.isEmpty())
            context.temporaryFiles.append(m_temporaryFile);
        return m_result;
    }

private:
    QString m_name;
    PostProcessResult m_result;
    std::shared_ptr<QStringList> m_ran;
    QString m_temporaryFile;
};

// Returns the path so a file can be created and named in one expression. EXPECT_TRUE is used
// because gtest's fatal ASSERT macros return without a value and would not compile in a function
// returning QString.
QString touch(const QString &path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    return path;
}

TEST(PostProcessorChain, FailureStopsTheChainAndTemporaryFilesAreDeletedAnyway) {
    QTemporaryDir dir;
    const QString consumed = touch(dir.filePath(QStringLiteral("consumed.mp4")));
    const QString result = touch(dir.filePath(QStringLiteral("result.mp4")));
    // Only the path is made, not the file, so cleanup also meets an entry that no longer exists.
    const QString alreadyGone = dir.filePath(QStringLiteral("gone.m4a"));
    auto ran = std::make_shared<QStringList>();

    PostProcessorChain chain;
    // B shows that a skipped step does not end the chain, while C fails only after registering its
    // path, so cleanup has work to do after a failure.
    chain.processors = {
        std::make_shared<ScriptedStep>(QStringLiteral("A"), PostProcessResult::success(consumed), ran, consumed),
        std::make_shared<ScriptedStep>(QStringLiteral("B"), PostProcessResult::skipped(QStringLiteral("nothing")), ran,
                                       alreadyGone),
        std::make_shared<ScriptedStep>(QStringLiteral("C"), PostProcessResult::failure(PostProcessError::mergeFailed()), ran,
                                       result),
        std::make_shared<ScriptedStep>(QStringLiteral("D"), PostProcessResult::success(result), ran),
    };
    PostProcessContext context;
    // This is the same path C registers as temporary, and no step here changes filePath, so
    // cleanup must tell the two roles apart.
    context.filePath = result;

    const QList<PostProcessResult> results = chain.execute(context);

    // C's failure is the last record: D never ran.
    EXPECT_EQ(results,
              (QList<PostProcessResult>{
                  stepRecord(QStringLiteral("A"), PostProcessResult::success(consumed)),
                  stepRecord(QStringLiteral("B"), PostProcessResult::skipped(QStringLiteral("nothing"))),
                  stepRecord(QStringLiteral("C"), PostProcessResult::failure(PostProcessError::mergeFailed()))}));
    // The results alone could not show a step that ran without being recorded; this list can.
    EXPECT_EQ(*ran, (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
    EXPECT_FALSE(QFile::exists(consumed));
    // A recorded path that is the current file is the result, not a leftover.
    EXPECT_TRUE(QFile::exists(result));
    // The list ends up empty even though one path was missing and another was deliberately kept on
    // disk.
    EXPECT_TRUE(context.temporaryFiles.isEmpty());
}

// A pause stops the step's ffmpeg, which then fails: the step is recorded as cancelled, never as
// failed, and no later step runs.
TEST(PostProcessorChain, AStepStoppedByAPauseIsRecordedAsCancelledNotFailed) {
    platform::CancellationToken pause;
    // The step's ffmpeg is interrupted while it runs.
    class PausedStep final : public PostProcessor {
    public:
        // A local class cannot use the test's local variables, so the token is passed in by
        // reference. It is declared before the chain and therefore outlives the step.
        explicit PausedStep(platform::CancellationToken &pause) : m_pause(pause) {}
        QString name() const override { return QStringLiteral("FFmpegMerge"); }
        PostProcessResult run(PostProcessContext &) const override {
            // Cancelling comes before the return, so the token is already set when the chain looks
            // at the mergeFailed result.
            m_pause.cancel();
            return PostProcessResult::failure(PostProcessError::mergeFailed());
        }

    private:
        platform::CancellationToken &m_pause;
    };
    auto ran = std::make_shared<QStringList>();
    PostProcessorChain chain;
    chain.processors = {std::make_shared<PausedStep>(pause),
                        std::make_shared<ScriptedStep>(QStringLiteral("Later"), PostProcessResult::success({}), ran)};
    PostProcessContext context;
    // Step and context must share one token: it is what lets the chain turn mergeFailed into
    // cancelled.
    context.cancellation = &pause;

    EXPECT_EQ(chain.execute(context),
              QList<PostProcessResult>{stepRecord(QStringLiteral("FFmpegMerge"), PostProcessResult::cancelled())});
    EXPECT_TRUE(ran->isEmpty());
}

TEST(PostProcessorChain, EmptyChainStillEmptiesTheTemporaryFiles) {
    QTemporaryDir dir;
    const QString leftover = touch(dir.filePath(QStringLiteral("leftover.part")));
    PostProcessContext context;
    // One path exists and one does not; filePath stays unset, so neither is protected as the
    // current file.
    context.temporaryFiles = {leftover, dir.filePath(QStringLiteral("missing"))};
    EXPECT_TRUE(PostProcessorChain{}.execute(context).isEmpty());
    EXPECT_FALSE(QFile::exists(leftover));
    EXPECT_TRUE(context.temporaryFiles.isEmpty());
}

TEST(PostProcessError, Descriptions) {
    using Kind = PostProcessError::Kind;
    // Rows mix factory calls carrying a detail with bare Kind values that convert to an error.
    // With a detail, the text is the label, a colon and the detail, as in "busy" giving "文件移动失败:
    // busy".
    const struct {
        PostProcessError error;
        QString text;
    } cases[] = {
        {PostProcessError::ffmpegFailed(QStringLiteral("退出码=1 x")), QStringLiteral("FFmpeg 失败: 退出码=1 x")},
        {PostProcessError::moveFileFailed(QStringLiteral("busy")), QStringLiteral("文件移动失败: busy")},
        {Kind::subtitleDownloadFailed, QStringLiteral("字幕下载失败")},
        {Kind::subtitleEmbedFailed, QStringLiteral("字幕嵌入失败")},
        {Kind::subtitleConvertFailed, QStringLiteral("字幕格式转换失败")},
        {Kind::sponsorBlockRemoveFailed, QStringLiteral("SponsorBlock 片段移除失败")},
        {Kind::mergeFailed, QStringLiteral("音视频合并失败")},
        {Kind::transcodeFailed, QStringLiteral("转码失败")},
        {Kind::ffmpegNotFound, QStringLiteral("未找到 FFmpeg")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.error.description(), c.text);
}

} // namespace
} // namespace tarvio
