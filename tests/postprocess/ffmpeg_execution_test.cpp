#include "postprocess/ffmpeg_execution.h"

#include "media_fixtures.h"
#include "storage/app_resource_bundle.h"
#include "storage/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace tarvio {
namespace {

using test::LogCapture;
using test::ScopedFFmpegCandidates;
using Clock = std::chrono::steady_clock;

// A stand-in for ffmpeg where a test needs output the real one cannot be made to give.
QString writeScript(const QString &dir, const QString &name, const QByteArray &body) {
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TEST(FFmpegLookup, ResourcesBinFolderFirstThenFixedPlacesAndNothingWhenAllMissing) {
    QTemporaryDir resources;
    ASSERT_TRUE(QDir(resources.path()).mkpath(QStringLiteral("Bin")));
    {
        ScopedEnv env;
        env.set("TARVIO_RESOURCE_DIR", resources.path());
        AppResourceBundle::resetForTesting();
        const QString bundled = resources.filePath(QStringLiteral("Bin/ffmpeg"));
        // Only existence counts: a plain, non-executable file is still chosen.
        QFile file(bundled);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.close();

        const QStringList candidates = DownloadPostprocessPipeline::ffmpegCandidatePaths();
        EXPECT_EQ(candidates, (QStringList{bundled, QStringLiteral("/usr/local/bin/ffmpeg"),
                                           QStringLiteral("/opt/homebrew/bin/ffmpeg"), QStringLiteral("/usr/bin/ffmpeg")}));
        EXPECT_EQ(DownloadPostprocessPipeline::findFFmpeg(), bundled);

        // ... and a launch of it fails with the system's reason, not as "not found".
        const FFmpegRunResult launch = FFmpegExecution::run(QStringList{QStringLiteral("-version")});
        EXPECT_EQ(launch.exitCode, -1);
        EXPECT_FALSE(launch.isNotFound());
        EXPECT_FALSE(launch.errorOutput.isEmpty());
    }
    AppResourceBundle::resetForTesting();

    EXPECT_EQ(DownloadPostprocessPipeline::findFFmpeg({QStringLiteral("/nonexistent/ffmpeg"), QStringLiteral("/usr/bin/ffmpeg")}),
              QStringLiteral("/usr/bin/ffmpeg"));

    ScopedFFmpegCandidates none({});
    LogCapture log;
    EXPECT_EQ(DownloadPostprocessPipeline::findFFmpeg(), std::nullopt);
    EXPECT_TRUE(log.contains(QStringLiteral("[Tarvio] findFFmpeg: NOT FOUND")));
    const FFmpegRunResult missing = FFmpegExecution::run(QStringList{QStringLiteral("-version")});
    EXPECT_EQ(missing.exitCode, -1);
    EXPECT_EQ(missing.errorOutput, QStringLiteral("FFmpeg not found"));
}

TEST(FFmpegExecution, ExitStatusAndLoggedErrorTail) {
    const struct {
        const char *script;
        bool succeeds;
        QString loggedTail;  // after "stderr 最后15行:\n"
    } cases[] = {
        {"printf 'a\\nb\\nc\\n' >&2; exit 1", false, QStringLiteral("a\nb\nc\n")},
        {"i=1; while [ $i -le 20 ]; do printf 'l%d\\n' $i >&2; i=$((i+1)); done; printf 'end' >&2; exit 2", false,
         QStringLiteral("l7\nl8\nl9\nl10\nl11\nl12\nl13\nl14\nl15\nl16\nl17\nl18\nl19\nl20\nend")},
        // CR LF leaves an empty piece between its characters; a lone CR also breaks.
        {"printf 'x\\r\\ny\\rz' >&2; exit 3", false, QStringLiteral("x\n\ny\nz")},
        {"printf 'fine\\n' >&2; exit 0", true, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        LogCapture log;
        const bool ok = FFmpegExecution::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromUtf8(c.script)});
        EXPECT_EQ(ok, c.succeeds);
        const QStringList lines = log.lines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[Tarvio] FFmpeg 执行: /bin/sh -c ")));
        if (c.succeeds) {
            EXPECT_EQ(lines.last(), QStringLiteral("[Tarvio] FFmpeg 完成, 退出码=0"));
        } else {
            const QString status = QString::fromUtf8(c.script).section(QStringLiteral("exit "), -1);
            EXPECT_EQ(lines.last(), QStringLiteral("[Tarvio] FFmpeg 退出码=%1, stderr 最后15行:\n").arg(status) + c.loggedTail);
        }
    }

    LogCapture log;
    EXPECT_FALSE(FFmpegExecution::run(QStringLiteral("/nonexistent/ffmpeg"), {}));
    EXPECT_TRUE(log.lines().last().startsWith(QStringLiteral("[Tarvio] FFmpeg 执行异常: ")));
}

TEST(FFmpegExecution, LargeAndInvalidErrorOutputOfTheUnlimitedRunner) {
    QTemporaryDir dir;
    const QString fake = writeScript(dir.path(), QStringLiteral("ffmpeg"),
                                     "if [ \"$1\" = chatty ]; then head -c 600000 /dev/zero | tr '\\000' x >&2; exit 0; fi\n"
                                     "printf 'bad \\377\\376 bytes' >&2; exit 3\n");
    ScopedFFmpegCandidates candidates({fake});

    const auto start = Clock::now();
    const FFmpegRunResult chatty = FFmpegExecution::run(QStringList{QStringLiteral("chatty")});
    EXPECT_EQ(chatty.exitCode, 0);
    EXPECT_EQ(chatty.errorOutput.size(), 600000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

    const FFmpegRunResult invalid = FFmpegExecution::run(QStringList{QStringLiteral("invalid")});
    EXPECT_EQ(invalid, (FFmpegRunResult{3, QString(), false}));
}

TEST(FFmpegExecution, TimeLimitTerminatesTheRun) {
    LogCapture log;
    const auto start = Clock::now();
    EXPECT_FALSE(FFmpegExecution::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec sleep 30")},
                                      {}, std::chrono::seconds(1)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(log.contains(QStringLiteral("[Tarvio] FFmpeg 超时(1s)，强制终止")));
}

// A real ffmpeg reading a 60 s source at its native rate: cancelled once it reports progress,
// both runners must return within a few seconds.
TEST(FFmpegExecution, CancellationEndsALongRunPromptly) {
    const QStringList arguments{QStringLiteral("-re"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                                QStringLiteral("-i"), QStringLiteral("testsrc=duration=60:size=160x120:rate=15"),
                                QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
    for (const bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "time-limited runner" : "unlimited runner");
        std::atomic<bool> cancel = false;
        qint64 lastProgressMs = 0;
        Clock::time_point cancelledAt{};
        FFmpegExecution::RunControl control;
        control.isCancelled = [&] { return cancel.load(); };
        control.onProgress = [&](const FFmpegProgress &progress) {
            lastProgressMs = progress.outTimeMs;
            if (progress.outTimeMs > 0 && !cancel) {
                cancelledAt = Clock::now();
                cancel = true;
            }
        };
        const auto start = Clock::now();
        bool succeeded = true;
        if (limited) {
            succeeded = FFmpegExecution::run(QStringLiteral("/usr/bin/ffmpeg"), arguments, control);
        } else {
            const FFmpegRunResult result = FFmpegExecution::run(arguments, control);
            EXPECT_TRUE(result.cancelled);
            succeeded = result.exitCode == 0;
        }
        const auto end = Clock::now();
        EXPECT_FALSE(succeeded);
        ASSERT_TRUE(cancel.load()) << "no progress was reported";
        EXPECT_GT(lastProgressMs, 0);
        EXPECT_LT(lastProgressMs, 30000);
        EXPECT_LT(end - cancelledAt, std::chrono::seconds(5));
        EXPECT_LT(end - start, std::chrono::seconds(30));
    }
}

TEST(FFmpegProgressLine, StatusLinesGiveTimeAndSpeed) {
    const struct {
        const char *line;
        std::optional<FFmpegProgress> expected;
    } cases[] = {
        {"frame=   30 fps=0.0 q=-1.0 Lsize=N/A time=00:00:02.00 bitrate=N/A speed=4.13x",
         FFmpegProgress{2000, 4.13}},
        {"size=      33kB time=01:02:03.5 bitrate= 134.1kbits/s speed= 118x", FFmpegProgress{3723500, 118}},
        {"size=       0kB time=00:00:00.04 bitrate=N/A speed=N/A", FFmpegProgress{40, std::nullopt}},
        {"size=N/A time=N/A bitrate=N/A speed=N/A", std::nullopt},
        {"  Duration: 00:00:02.00, start: 0.000000, bitrate: 105 kb/s", std::nullopt},
        {"size=N/A time=-00:00:00.05 bitrate=N/A", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = parseFFmpegProgressLine(QString::fromUtf8(c.line));
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->outTimeMs, c.expected->outTimeMs);
            EXPECT_EQ(parsed->speed.has_value(), c.expected->speed.has_value());
            if (parsed->speed && c.expected->speed) {
                EXPECT_DOUBLE_EQ(*parsed->speed, *c.expected->speed);
            }
        }
    }
}

} // namespace
} // namespace tarvio
