/*
 * Checks how ffmpeg is found, run, limited in time and cancelled, and how its status lines are
 * read. Two runners are covered: one takes a program path and answers with a bool while logging
 * the outcome, the other looks ffmpeg up through the tool locator and returns exit code, error
 * output and a cancelled flag. Mostly small shell scripts take the place of ffmpeg, so that exit
 * status and output are known exactly; the cancellation test needs the real program in /usr/bin.
 */
#include "postprocess/ffmpeg_execution.h"

#include "media_fixtures.h"
#include "platform/cancellation_token.h"
#include "platform/tool_locator.h"
#include "support/test_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>

namespace tarvio {
namespace {

using DownloadPostprocessPipeline::findFFmpeg;
using test::LogCapture;
using Clock = std::chrono::steady_clock;

// A file of the Bin folder with this exact content and mode.
QString writeBinFile(const test::TestServices &services, const QString &name, const QByteArray &content,
                     QFile::Permissions permissions) {
    const QString path = QDir(services.binFolder()).filePath(name);
    QFile file(path);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
    // Closed before it can be run: Linux refuses to execute a file that is still open for writing.
    file.close();
    EXPECT_TRUE(file.setPermissions(permissions));
    return path;
}

TEST(FFmpegLookup, BinFolderFirstThenTheSearchPathExecutablesOnly) {
    // The same name in the Bin folder is rewritten step by step: not executable, then working,
    // then with an interpreter that does not exist. The locator stays the same throughout, so each
    // lookup has to look at the folder again.
    test::TestServices services;
    const platform::ToolLocator &tools = *services.services().tools;
    ASSERT_TRUE(QFileInfo(QStringLiteral("/usr/bin/ffmpeg")).isExecutable());

    // A file of that name that may not be run is passed over.
    writeBinFile(services, QStringLiteral("ffmpeg"), "#!/bin/sh\nexit 0\n", QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(findFFmpeg(tools), QStringLiteral("/usr/bin/ffmpeg"));

    // The application's own comes before the system's; the runner without a time limit uses it.
    const QString bundled =
        services.writeBinScript(QStringLiteral("ffmpeg"), QStringLiteral("echo \"bundled $1\" >&2; exit 7\n"));
    EXPECT_EQ(findFFmpeg(tools), bundled);
    // The script exits with 7 and writes its first argument to stderr; the newline added by echo
    // is kept in the error output.
    EXPECT_EQ(FFmpegExecution::run(tools, QStringList{QStringLiteral("-version")}),
              (FFmpegRunResult{7, QStringLiteral("bundled -version\n"), false}));

    // One that is found but cannot be started fails with the system's reason, not as "not found".
    writeBinFile(services, QStringLiteral("ffmpeg"), "#!/nonexistent/interpreter\n",
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const FFmpegRunResult launch = FFmpegExecution::run(tools, QStringList{QStringLiteral("-version")});
    // The exit code is -1 here and also when no ffmpeg exists, so callers have to use isNotFound()
    // to tell the two apart.
    EXPECT_EQ(launch.exitCode, -1);
    EXPECT_FALSE(launch.isNotFound());
    EXPECT_FALSE(launch.errorOutput.isEmpty());

    // Neither in the Bin folder nor on the search path.
    test::TestServices without(QStringList{});
    EXPECT_EQ(findFFmpeg(*without.services().tools), std::nullopt);
    const FFmpegRunResult missing =
        FFmpegExecution::run(*without.services().tools, QStringList{QStringLiteral("-version")});
    EXPECT_EQ(missing, FFmpegRunResult::notFound());
    EXPECT_EQ(missing.exitCode, -1);
    EXPECT_EQ(missing.errorOutput, QStringLiteral("FFmpeg not found"));
}

TEST(FFmpegExecution, ExitStatusAndLoggedErrorTail) {
    // The log keeps the last 15 pieces of stderr. In the second case 20 lines and "end" make 21
    // pieces, so l1 to l6 drop out and l7 to l20 plus "end" remain. A newline at the end counts as
    // one more, empty piece, which is why "c" is followed by a line break.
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
        // A new capture for each case, so that first() and last() belong to this run alone.
        LogCapture log;
        const bool ok = FFmpegExecution::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromUtf8(c.script)});
        EXPECT_EQ(ok, c.succeeds);
        const QStringList lines = log.lines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(lines.first().startsWith(QStringLiteral("[Tarvio] FFmpeg 执行: /bin/sh -c ")));
        if (c.succeeds) {
            EXPECT_EQ(lines.last(), QStringLiteral("[Tarvio] FFmpeg 完成, 退出码=0"));
        } else {
            // The expected status is read from the script itself: the text after its last "exit ",
            // such as "2".
            const QString status = QString::fromUtf8(c.script).section(QStringLiteral("exit "), -1);
            EXPECT_EQ(lines.last(), QStringLiteral("[Tarvio] FFmpeg 退出码=%1, stderr 最后15行:\n").arg(status) + c.loggedTail);
        }
    }

    LogCapture log;
    EXPECT_FALSE(FFmpegExecution::run(QStringLiteral("/nonexistent/ffmpeg"), {}));
    // A program that cannot be started has no exit status, so it is logged under a different
    // message.
    EXPECT_TRUE(log.lines().last().startsWith(QStringLiteral("[Tarvio] FFmpeg 执行异常: ")));
}

TEST(FFmpegExecution, LargeAndInvalidErrorOutputOfTheUnlimitedRunner) {
    test::TestServices services;
    // 600000 bytes are far more than a Linux pipe holds by default. A runner that waited for the
    // exit before reading would leave the script blocked on its write, and the run would never
    // end.
    services.writeBinScript(
        QStringLiteral("ffmpeg"),
        QStringLiteral("if [ \"$1\" = chatty ]; then head -c 600000 /dev/zero | tr '\\000' x >&2; exit 0; fi\n"
                       "printf 'bad \\377\\376 bytes' >&2; exit 3\n"));
    const platform::ToolLocator &tools = *services.services().tools;

    const auto start = Clock::now();
    const FFmpegRunResult chatty = FFmpegExecution::run(tools, QStringList{QStringLiteral("chatty")});
    EXPECT_EQ(chatty.exitCode, 0);
    EXPECT_EQ(chatty.errorOutput.size(), 600000);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

    const FFmpegRunResult invalid = FFmpegExecution::run(tools, QStringList{QStringLiteral("invalid")});
    // The bytes 377 and 376 (octal) never occur in UTF-8. The whole error output then becomes
    // empty, without replacement characters, but the exit code is kept.
    EXPECT_EQ(invalid, (FFmpegRunResult{3, QString(), false}));
}

// Stopped at its limit rather than left to run its 30 s out.
TEST(FFmpegExecution, TimeLimitTerminatesTheRun) {
    const auto start = Clock::now();
    // "exec" replaces the shell with sleep, so the process that gets stopped is the sleeping one
    // and not a parent that leaves it behind.
    EXPECT_FALSE(FFmpegExecution::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec sleep 30")},
                                      {}, std::chrono::seconds(1)));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

// A real ffmpeg reading a 60 s source at its native rate: cancelled once it reports progress,
// both runners must return within a few seconds.
TEST(FFmpegExecution, CancellationEndsALongRunPromptly) {
    test::TestServices services;
    // "-re" holds ffmpeg to the source's own speed. Without it the generated 60 s could be done
    // before the cancellation arrives.
    const QStringList arguments{QStringLiteral("-re"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                                QStringLiteral("-i"), QStringLiteral("testsrc=duration=60:size=160x120:rate=15"),
                                QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")};
    for (const bool limited : {true, false}) {
        SCOPED_TRACE(limited ? "time-limited runner" : "unlimited runner");
        // A new token for each runner, since the first round leaves its token cancelled.
        platform::CancellationToken cancel;
        qint64 lastProgressMs = 0;
        Clock::time_point cancelledAt{};
        FFmpegExecution::RunControl control;
        control.cancellation = &cancel;
        control.onProgress = [&](const FFmpegProgress &progress) {
            lastProgressMs = progress.outTimeMs;
            // Only the first report with a time above zero cancels; later ones must not move
            // cancelledAt, from which the delay is measured.
            if (progress.outTimeMs > 0 && !cancel.isCancelled()) {
                cancelledAt = Clock::now();
                cancel.cancel();
            }
        };
        const auto start = Clock::now();
        bool succeeded = true;
        if (limited) {
            succeeded = FFmpegExecution::run(QStringLiteral("/usr/bin/ffmpeg"), arguments, control);
        } else {
            const FFmpegRunResult result = FFmpegExecution::run(*services.services().tools, arguments, control);
            EXPECT_TRUE(result.cancelled);
            succeeded = result.exitCode == 0;
        }
        const auto end = Clock::now();
        EXPECT_FALSE(succeeded);
        // Stops here if nothing was reported, because cancelledAt would then still be the clock's
        // zero point and the delay below meaningless.
        ASSERT_TRUE(cancel.isCancelled()) << "no progress was reported";
        EXPECT_GT(lastProgressMs, 0);
        // In milliseconds: less than half of the 60 s source may have been processed.
        EXPECT_LT(lastProgressMs, 30000);
        EXPECT_LT(end - cancelledAt, std::chrono::seconds(5));
        EXPECT_LT(end - start, std::chrono::seconds(30));
    }
}

// A token cancelled before the run starts means ffmpeg is never started by either runner.
TEST(FFmpegExecution, AlreadyCancelledRunStartsNothing) {
    test::TestServices services;
    // The script creates this file as its only action, so the file's absence after both calls
    // shows that neither runner started it.
    const QString ran = services.path(QStringLiteral("ran"));
    const QString fake = services.writeBinScript(QStringLiteral("ffmpeg"), QStringLiteral("touch '%1'\n").arg(ran));
    platform::CancellationToken cancelled;
    cancelled.cancel();
    FFmpegExecution::RunControl control;
    control.cancellation = &cancelled;

    EXPECT_FALSE(FFmpegExecution::run(fake, {}, control));
    // Exit code -1 with empty output; the flag set to true is what marks the run as cancelled.
    EXPECT_EQ(FFmpegExecution::run(*services.services().tools, {}, control), (FFmpegRunResult{-1, QString(), true}));
    EXPECT_FALSE(QFile::exists(ran));
}

TEST(FFmpegProgressLine, StatusLinesGiveTimeAndSpeed) {
    // Times become milliseconds: 01:02:03.5 is 3600000 + 120000 + 3000 + 500 = 3723500, so the
    // fraction is read as a decimal and ".5" means 500. An unknown speed still gives a result,
    // only without a speed; an unknown or negative time gives none. The Duration line holds a
    // time, but not as "time=".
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
        // Fatal on a mismatch, because the expected value is dereferenced below whenever parsing
        // succeeded.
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
