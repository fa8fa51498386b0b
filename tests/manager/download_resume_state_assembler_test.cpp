// The sidecars put back beside a fragment download before it restarts, and what the fragment
// engine makes of them.
#include "manager/planners/download_resume_state_assembler.h"

#include "engines/fragment_resume_record.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

TEST(DownloadResumeStateAssembler, SidecarPlanFollowsWhatIsOnDisk) {
    const DownloadFragmentResumeState stored{7, 70'000, QStringLiteral("/d/clip.mp4")};
    const DownloadFragmentResumeState empty{0, 0, QStringLiteral("/d/clip.mp4")};
    const struct {
        const char *name;
        DownloadFragmentResumeState state;
        bool partExists;
        bool ytdlExists;
        bool plan;
        bool createPart;
        bool writesRecord;
    } cases[] = {
        {"both there", stored, true, true, false, false, false},
        {"record lost", stored, true, false, true, false, true},
        {"both lost", stored, false, false, true, true, true},
        {"both lost, nothing stored", empty, false, false, true, false, true},
        {"partial file lost", stored, false, true, true, true, false},
        {"partial file lost, nothing stored", empty, false, true, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto plan = DownloadResumeStateAssembler::buildFragmentSidecarPlan(c.state, c.partExists, c.ytdlExists);
        ASSERT_EQ(plan.has_value(), c.plan);
        if (!plan)
            continue;
        EXPECT_EQ(plan->partPath, QStringLiteral("/d/clip.mp4.part"));
        EXPECT_EQ(plan->ytdlPath, QStringLiteral("/d/clip.mp4.ytdl"));
        EXPECT_EQ(plan->shouldCreatePartFile, c.createPart);
        EXPECT_EQ(plan->ytdlData.has_value(), c.writesRecord);
    }
}

// The application was killed after a fragment reached the ".part" but before its position was
// stored: the restored record must keep the engine from continuing after the extra bytes with
// that same fragment again (which would duplicate it in the output).
TEST(DownloadResumeStateAssembler, ARestoredRecordCutsBackBytesThePositionDoesNotCover) {
    QTemporaryDir dir;
    const QString output = dir.filePath(QStringLiteral("clip.mp4"));
    const DownloadFragmentResumeState stored{7, 70'000, output};
    const qint64 onDisk = 70'000 + 10'000;  // fragment 7 written, position not stored yet
    {
        QFile part(output + QStringLiteral(".part"));
        ASSERT_TRUE(part.open(QIODevice::WriteOnly));
        ASSERT_TRUE(part.resize(onDisk));
    }
    const auto plan = DownloadResumeStateAssembler::buildFragmentSidecarPlan(stored, true, false);
    ASSERT_TRUE(plan && plan->ytdlData);
    DownloadResumeStateAssembler::applyFragmentSidecarPlan(*plan);

    QFile ytdl(output + QStringLiteral(".ytdl"));
    ASSERT_TRUE(ytdl.open(QIODevice::ReadOnly));
    const auto record = decodeFragmentResumeRecord(ytdl.readAll());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->index, 7);
    EXPECT_EQ(record->partSize, 70'000);
    const FragmentResumeDecision decision = decideFragmentResume(record, onDisk, 20);
    EXPECT_EQ(decision.index, 7);
    EXPECT_EQ(decision.resumeLength, 70'000);
    EXPECT_TRUE(decision.truncate);
}

} // namespace
} // namespace tarvio
