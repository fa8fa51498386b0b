/*
 * These tests run real child processes, mostly small shell scripts, and compare what ChildProcess
 * reports with what the scripts are known to do. A test sets redirections, limits, environment and
 * line callbacks before start(), then drives the child through waitForExit(), which also collects
 * the piped output and runs the callbacks. Where timing matters, the child prints a word such as
 * "ready" and the test waits for it before it signals, so no result rests on a guessed delay. The
 * tests about parent death and leftover signals read /proc, because they watch processes this one
 * cannot wait for or states a wait does not show.
 */
#include "platform/child_process.h"

#include "platform/paths.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvio::platform {
namespace {

using namespace std::chrono_literals;
using Channel = ChildProcess::Channel;
using Kind = ProcessExitStatus::Kind;

QString sh() { return QStringLiteral("/bin/sh"); }

// A file that cannot be opened gives a marker text instead of empty data, so a missing output file
// cannot pass for an empty one. The /proc helpers below rely on it too: the marker holds none of
// the fields they look for.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The assertion needs a void function, and it leaves only this helper: the calling test goes on
// after a failed open.
void writeFile(const QString &path, const QByteArray &data) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Runs the child's wait loop until `predicate` holds, with a deadline.
bool drainUntil(ChildProcess &child, const std::function<bool()> &predicate, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is checked before the deadline, so a condition that already holds counts even
    // when the time has run out.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The short bound brings control back about every 20 ms to look at the predicate again;
        // output that arrives meanwhile reaches the callbacks that change it.
        child.waitForExit(20ms);
    }
    return true;
}

TEST(ChildProcess, PassesEveryArgumentExactlyWithoutAShell) {
    // Each entry would change if a shell, or a joined command line, came between: quotes would
    // vanish, "*" would expand, the empty text would be dropped and "two words" would become two
    // arguments.
    const QStringList arguments{
        QStringLiteral("plain"),        QStringLiteral("two words"),   QStringLiteral(""),
        QStringLiteral("'single'"),     QStringLiteral("\"double\""),  QStringLiteral("x; echo pwned"),
        QStringLiteral("$HOME"),        QStringLiteral("`id`"),        QStringLiteral("$(id)"),
        QStringLiteral("*"),            QStringLiteral("back\\slash"), QStringLiteral("a|b&&c>d"),
        QStringLiteral("中文 ünïcode"), QStringLiteral("-n"),
    };
    // printf repeats its format for every argument; the brackets show empty texts and spaces.
    ChildProcess child(QStringLiteral("printf"), QStringList{QStringLiteral("[%s]\\n")} + arguments);
    ASSERT_TRUE(child.start().has_value());
    EXPECT_TRUE(child.waitForExit().succeeded());

    // The empty argument must come back as "[]" on a line of its own, so a lost argument shows as
    // a missing line and a split one as an extra line.
    QStringList expected;
    for (const QString &argument : arguments)
        expected.append(QLatin1Char('[') + argument + QLatin1Char(']'));
    EXPECT_EQ(QString::fromUtf8(child.stdoutData()), expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

TEST(ChildProcess, ReportsExitCodesAndSignals) {
    struct Case {
        QString script;
        ProcessExitStatus expected;
    };
    // An exit carries its code and signal 0; a death by signal carries code -1 and the signal
    // number. "$$" is the shell's own pid, so the signal hits the direct child and not something
    // below it.
    const Case cases[] = {
        {QStringLiteral("exit 0"), {Kind::Exited, 0, 0}},
        {QStringLiteral("exit 3"), {Kind::Exited, 3, 0}},
        {QStringLiteral("exit 255"), {Kind::Exited, 255, 0}},
        {QStringLiteral("kill -KILL $$"), {Kind::Signaled, -1, SIGKILL}},
        {QStringLiteral("kill -SEGV $$"), {Kind::Signaled, -1, SIGSEGV}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script.toStdString());
        ChildProcess child(sh(), {QStringLiteral("-c"), c.script});
        ASSERT_TRUE(child.start().has_value());
        EXPECT_GT(child.pid(), 0);
        EXPECT_EQ(child.waitForExit(), c.expected);
        EXPECT_FALSE(child.isRunning());
        // With the child reaped its pid may belong to another process, so a late signal has to be
        // refused and not sent.
        EXPECT_FALSE(child.terminate());  // nothing left to signal
    }
}

TEST(ChildProcess, StartFailsCleanlyForProgramsThatCannotRun) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString notExecutable = dir.filePath(QStringLiteral("plain.txt"));
    writeFile(notExecutable, "echo hi\n");

    struct Case {
        QString program;
        QString errorPart;
    };
    // In order: a bare name found in no PATH folder, a path that does not exist, a file without
    // execute permission, a folder, and an empty name.
    const Case cases[] = {
        {QStringLiteral("tarvio-no-such-program-4711"), QStringLiteral("not found")},
        {QStringLiteral("/nonexistent/folder/tool"), QStringLiteral("not found")},
        {notExecutable, QStringLiteral("cannot start")},
        {dir.path(), QStringLiteral("cannot start")},
        {QString(), QStringLiteral("no program")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program.toStdString());
        ChildProcess child(c.program, {QStringLiteral("--version")});
        const auto started = child.start();
        ASSERT_FALSE(started.has_value());
        EXPECT_TRUE(started.error().contains(c.errorPart)) << started.error().toStdString();
        // After a failed start the object has no child: the bounded wait reports no exit, and the
        // unbounded one returns at once with Kind::None instead of blocking for ever.
        EXPECT_EQ(child.pid(), -1);
        EXPECT_FALSE(child.waitForExit(10ms));
        EXPECT_EQ(child.waitForExit().kind, Kind::None);
        EXPECT_FALSE(child.kill());
    }

    // A redirection that cannot be opened fails the start as well.
    ChildProcess child(QStringLiteral("true"), {});
    // The program itself could run, so only the missing folder can fail this start, and the error
    // must name the file.
    child.setOutputToFile(Channel::Stdout, dir.filePath(QStringLiteral("missing-folder/out.txt")));
    const auto started = child.start();
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().contains(QStringLiteral("out.txt")));

    // One object starts one child. The refused second start must leave the first child untouched,
    // which the successful wait afterwards shows.
    ChildProcess twice(QStringLiteral("true"), {});
    ASSERT_TRUE(twice.start().has_value());
    EXPECT_FALSE(twice.start().has_value());
    EXPECT_TRUE(twice.waitForExit().succeeded());
}

TEST(ChildProcess, RedirectsToFilesPipesAndNull) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString outPath = dir.filePath(QStringLiteral("out.txt"));
    const QString errPath = dir.filePath(QStringLiteral("err.log"));
    // Both files have content beforehand, so truncating must lose the old text and appending must
    // keep it.
    writeFile(outPath, "old content that must go\n");
    writeFile(errPath, "earlier line\n");
    const QStringList script{QStringLiteral("-c"), QStringLiteral("echo to-out; echo to-err >&2")};

    {
        ChildProcess child(sh(), script);
        child.setOutputToFile(Channel::Stdout, outPath, ChildProcess::FileMode::Truncate);
        child.setOutputToFile(Channel::Stderr, errPath, ChildProcess::FileMode::Append);
        ASSERT_TRUE(child.start().has_value());
        EXPECT_TRUE(child.waitForExit().succeeded());
        EXPECT_EQ(readFile(outPath), "to-out\n");
        EXPECT_EQ(readFile(errPath), "earlier line\nto-err\n");
        // Output sent to a file does not also gather in the object.
        EXPECT_TRUE(child.stdoutData().isEmpty());
    }
    {
        // A file the redirection creates is private to the user.
        const QString fresh = dir.filePath(QStringLiteral("fresh.json"));
        ChildProcess child(sh(), script);
        child.setOutputToFile(Channel::Stdout, fresh);
        child.setOutputToNull(Channel::Stderr);
        ASSERT_TRUE(child.start().has_value());
        EXPECT_TRUE(child.waitForExit().succeeded());
        EXPECT_EQ(readFile(fresh), "to-out\n");
        // Qt keeps permissions as hex digits for owner, user, group and others. The mask 0x0777
        // leaves out the owner digit, so only 0x0600 passes, and a bit for group or others fails
        // the check.
        EXPECT_EQ(QFileInfo(fresh).permissions() & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);
        EXPECT_TRUE(child.stderrData().isEmpty());
    }
    {
        ChildProcess child(sh(), script);  // pipes by default
        ASSERT_TRUE(child.start().has_value());
        EXPECT_TRUE(child.waitForExit().succeeded());
        EXPECT_EQ(child.stdoutData(), "to-out\n");
        EXPECT_EQ(child.stderrData(), "to-err\n");
    }
    {
        ChildProcess child(sh(), script);
        child.setStderrToStdout();
        ASSERT_TRUE(child.start().has_value());
        EXPECT_TRUE(child.waitForExit().succeeded());
        // The order is certain here: one shell writes both lines, one after the other, into the
        // same pipe. With two pipes nothing would tie them together.
        EXPECT_EQ(child.stdoutData(), "to-out\nto-err\n");
    }
    {
        ChildProcess child(QStringLiteral("cat"), {});
        // This reads what the first block left in the file, so that block has to run before this
        // one.
        child.setStdinFromFile(outPath);
        ASSERT_TRUE(child.start().has_value());
        EXPECT_TRUE(child.waitForExit().succeeded());
        EXPECT_EQ(child.stdoutData(), "to-out\n");
    }
    {
        ChildProcess child(QStringLiteral("cat"), {});  // stdin is /dev/null unless set
        ASSERT_TRUE(child.start().has_value());
        // cat ends only at the end of its input. The bound turns a stdin inherited from the test,
        // which might never end, into a failure instead of a hang.
        EXPECT_TRUE(child.waitForExit(10s));
        EXPECT_TRUE(child.stdoutData().isEmpty());
    }
}

TEST(ChildProcess, FeedsAPipedStdinWhileDrainingStdout) {
    // Far more than a pipe holds in both directions: writing all of stdin before reading any of
    // stdout would leave parent and child waiting for each other.
    QByteArray input;
    // Counting numbers, not one repeated byte, make a lost, doubled or misplaced piece visible in
    // the comparison.
    for (int i = 0; input.size() < 4 * 1024 * 1024; ++i)
        input += QByteArray::number(i) + '\n';
    ChildProcess child(QStringLiteral("cat"), {});
    child.setStdinFromPipe();
    // The first ten bytes are "0\n1\n2\n3\n4\n"; the rest follows after the start, and the two
    // parts must join without a gap.
    EXPECT_TRUE(child.writeStdin(input.left(10)));  // queued before the start
    ASSERT_TRUE(child.start().has_value());
    EXPECT_TRUE(child.writeStdin(input.mid(10)));
    // Closing only marks the end: what is already queued must still reach cat, which otherwise
    // would not see its end of file. Later writes are refused.
    child.closeStdin();
    EXPECT_FALSE(child.writeStdin("late"));
    ASSERT_TRUE(child.waitForExit(60s));
    EXPECT_TRUE(child.exitStatus().succeeded());
    EXPECT_EQ(child.stdoutData().size(), input.size());
    // A plain truth check keeps megabytes of data out of the message when it fails; the size check
    // above it tells how much is missing.
    EXPECT_TRUE(child.stdoutData() == input);

    // A reader that is gone does not take the parent down with SIGPIPE.
    ChildProcess quitter(QStringLiteral("true"), {});
    quitter.setStdinFromPipe();
    ASSERT_TRUE(quitter.start().has_value());
    ASSERT_TRUE(quitter.waitForExit(10s));
    // The shell closes its stdin and lives on for 0.2 s, so the pipe has no reader while the child
    // still runs. The 1 MiB written next does not fit into the pipe, so the write has to meet the
    // closed end.
    ChildProcess early(sh(), {QStringLiteral("-c"), QStringLiteral("exec 0<&-; sleep 0.2")});
    early.setStdinFromPipe();
    ASSERT_TRUE(early.start().has_value());
    early.writeStdin(QByteArray(1024 * 1024, 'x'));
    EXPECT_TRUE(early.waitForExit(10s));
}

TEST(ChildProcess, UsesWorkingDirectoryAndEnvironmentChanges) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // "${HOME-unset}" prints "unset" only when the variable does not exist; an empty HOME would
    // print an empty line. "pwd -P" prints the folder without symbolic links, so the expected text
    // uses the canonical path.
    ChildProcess child(sh(), {QStringLiteral("-c"), QStringLiteral("pwd -P; echo \"$TARVIO_TEST_VALUE\"; echo \"${HOME-unset}\"")});
    child.setWorkingDirectory(dir.path());
    child.setEnvironmentValue(QStringLiteral("TARVIO_TEST_VALUE"), QStringLiteral("two words; $HOME"));
    child.unsetEnvironmentValue(QStringLiteral("HOME"));
    ASSERT_TRUE(child.start().has_value());
    EXPECT_TRUE(child.waitForExit().succeeded());
    EXPECT_EQ(QString::fromUtf8(child.stdoutData()),
              QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("\ntwo words; $HOME\nunset\n"));

    // A bare program name is looked up in the PATH the child gets.
    const QString tool = dir.filePath(QStringLiteral("tarvio-test-tool"));
    writeFile(tool, "#!/bin/sh\necho tool-ran \"$@\"\n");
    // A newly written file is not executable, and the start would fail without this.
    QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ChildProcess viaPath(QStringLiteral("tarvio-test-tool"), {QStringLiteral("a b")});
    // The new folder is not in the test's own PATH, so the tool can only be found through the
    // value set for the child.
    viaPath.setEnvironmentValue(QStringLiteral("PATH"), dir.path() + QStringLiteral(":/usr/bin:/bin"));
    ASSERT_TRUE(viaPath.start().has_value());
    EXPECT_TRUE(viaPath.waitForExit().succeeded());
    EXPECT_EQ(viaPath.stdoutData(), "tool-ran a b\n");
}

TEST(ChildProcess, KeepsNoOtherDescriptorsOfTheParent) {
    // The pipe only supplies two valid descriptors. Their copies take the first free numbers from
    // 100 up, and the low originals are closed, so a high number in the listing can only be a
    // leak.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Deliberately without close-on-exec, and well away from what ls itself opens.
    const int leaky[2] = {::fcntl(ends[0], F_DUPFD, 100), ::fcntl(ends[1], F_DUPFD, 100)};
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_GE(leaky[0], 100);
    ASSERT_GE(leaky[1], 100);
    ChildProcess child(QStringLiteral("ls"), {QStringLiteral("/proc/self/fd")});
    ASSERT_TRUE(child.start().has_value());
    EXPECT_TRUE(child.waitForExit().succeeded());
    ::close(leaky[0]);
    ::close(leaky[1]);
    // ls itself holds one descriptor for the listing.
    const QStringList fds = QString::fromLatin1(child.stdoutData()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    EXPECT_TRUE(fds.contains(QStringLiteral("0")) && fds.contains(QStringLiteral("1")) && fds.contains(QStringLiteral("2")));
    EXPECT_FALSE(fds.contains(QString::number(leaky[0])));
    EXPECT_FALSE(fds.contains(QString::number(leaky[1])));
    // This also catches leaks the test did not plant: 0, 1, 2 and the listing's own descriptor
    // make four.
    EXPECT_LE(fds.size(), 4) << child.stdoutData().toStdString();
}

// A child started with resource limits has them from its first instruction, soft and hard, and
// is set up like any other child: working folder, environment, standard streams, no descriptor
// of ours, default signal handling. Limits a child cannot get fail start() without leaving one.
TEST(ChildProcess, ResourceLimitsHoldFromTheStartAndTheChildIsSetUpAsAnyOther) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // F_DUPFD gives a copy that stays open across exec, so the child would show it if nothing
    // closed it.
    const int leaky = ::fcntl(ends[0], F_DUPFD, 100);  // without close-on-exec
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_GE(leaky, 100);
    // The test process ignores SIGPIPE, as the application does; the child must not.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, unlike one with a handler, so the child would
    // inherit this unless the start resets it. The old action is put back after the wait.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);

    // The script prints exactly nine lines, which are checked by index below, so a change here
    // moves the indexes. "tr" folds the descriptor listing into one line and the bare "echo" ends
    // it.
    ChildProcess child(sh(), {QStringLiteral("-c"),
                              QStringLiteral("ulimit -S -v; ulimit -H -v; pwd -P; echo \"$TARVIO_TEST_VALUE\"; read line; "
                                             "echo \"$line\"; echo to-stderr >&2; ls /proc/self/fd | tr '\\n' ' '; echo; "
                                             "grep -E '^(SigBlk|SigIgn):' /proc/self/status")});
    // This first value must leave no trace: 256 MiB would print as 262144.
    child.setResourceLimit(RLIMIT_AS, rlim_t(256) << 20);
    child.setResourceLimit(RLIMIT_AS, rlim_t(300) << 20);  // the later setting of one limit holds
    child.setWorkingDirectory(dir.path());
    child.setEnvironmentValue(QStringLiteral("TARVIO_TEST_VALUE"), QStringLiteral("set"));
    child.setStdinFromPipe();
    // The text is queued and stdin is closed before there is a child; both must take effect once
    // it starts.
    child.writeStdin("fed through stdin\n");
    child.closeStdin();
    child.setStderrToStdout();
    ASSERT_TRUE(child.start().has_value());
    EXPECT_TRUE(child.waitForExit().succeeded());
    ::close(leaky);
    ::sigaction(SIGPIPE, &previous, nullptr);

    const QStringList lines = QString::fromUtf8(child.stdoutData()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 9) << child.stdoutData().toStdString();
    // "ulimit -v" prints units of 1024 bytes: 300 << 20 is 314572800 bytes, and divided by 1024
    // that is 307200. Soft and hard limit are the same, so the child cannot raise its own.
    EXPECT_EQ(lines[0], QStringLiteral("307200"));
    EXPECT_EQ(lines[1], QStringLiteral("307200"));
    EXPECT_EQ(lines[2], QFileInfo(dir.path()).canonicalFilePath());
    EXPECT_EQ(lines[3], QStringLiteral("set"));
    EXPECT_EQ(lines[4], QStringLiteral("fed through stdin"));
    EXPECT_EQ(lines[5], QStringLiteral("to-stderr"));
    // 0, 1, 2 and the one ls lists with.
    const QStringList fds = lines[6].split(QLatin1Char(' '), Qt::SkipEmptyParts);
    EXPECT_FALSE(fds.contains(QString::number(leaky))) << lines[6].toStdString();
    EXPECT_LE(fds.size(), 4) << lines[6].toStdString();
    // The masks are hexadecimal with bit (signal - 1) for each signal. An inherited ignored
    // SIGPIPE, number 13, would show as 1000 at the end of the SigIgn line.
    EXPECT_EQ(lines[7], QStringLiteral("SigBlk:\t0000000000000000"));
    EXPECT_EQ(lines[8], QStringLiteral("SigIgn:\t0000000000000000"));

    // The limit is enforced: an allocation beyond it fails in the child.
    ChildProcess greedy(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral("bytearray(512 << 20)")});
    // The script asks for 512 MiB under a limit of 256 MiB, which leaves the interpreter room to
    // start but not to allocate. The uncaught MemoryError then gives a failing exit status.
    greedy.setResourceLimit(RLIMIT_AS, rlim_t(256) << 20);
    ASSERT_TRUE(greedy.start().has_value());
    const ProcessExitStatus status = greedy.waitForExit();
    EXPECT_FALSE(status.succeeded());
    EXPECT_TRUE(greedy.stderrData().contains("MemoryError")) << greedy.stderrData().toStdString();

    ChildProcess missing(dir.filePath(QStringLiteral("no-such-program")), {});
    missing.setResourceLimit(RLIMIT_AS, rlim_t(256) << 20);
    // A start with limits must still report a missing program in the usual words.
    const auto notFound = missing.start();
    ASSERT_FALSE(notFound.has_value());
    EXPECT_TRUE(notFound.error().startsWith(QStringLiteral("program not found"))) << notFound.error().toStdString();

    ChildProcess refused(sh(), {QStringLiteral("-c"), QStringLiteral("exit 0")});
    refused.setResourceLimit(12345, 1);  // no such resource
    EXPECT_FALSE(refused.start().has_value());
    EXPECT_FALSE(refused.isRunning());
    // Neither left a child behind to reap.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, BoundedWaitKeepsDrainingAChattyChild) {
    // 50 MB on stderr, in lines, while the parent waits with a bound: the child would stall on
    // a full pipe if nobody read it.
    constexpr qint64 kBytes = 50LL * 1024 * 1024;
    // "yes" writes lines of 17 bytes, newline included, and "head" cuts the stream at the exact
    // byte count. The shell's status is that of the last command, "echo", so how "yes" ends does
    // not matter.
    ChildProcess child(sh(), {QStringLiteral("-c"),
                              QStringLiteral("yes 0123456789abcdef | head -c %1 >&2; echo finished").arg(kBytes)});
    qint64 lines = 0;
    qint64 lineBytes = 0;
    qint64 otherLines = 0;
    QString lastLine;
    child.onStderrLine = [&](const QString &line) {
        ++lines;
        // The line comes without its newline, so one byte is added back for it.
        lineBytes += line.size() + 1;
        if (line != QLatin1String("0123456789abcdef"))
            ++otherLines;
        lastLine = line;
    };
    ASSERT_TRUE(child.start().has_value());
    ASSERT_TRUE(child.waitForExit(120s));
    EXPECT_TRUE(child.exitStatus().succeeded());
    EXPECT_EQ(child.stderrData().size(), kBytes);
    EXPECT_EQ(child.stdoutData(), "finished\n");
    // The cut-off last line, without its newline, comes too.
    EXPECT_EQ(lines, kBytes / 17 + 1);
    // 52428800 bytes are 3084047 full lines of 17 bytes and 1 byte over. That last piece, "0", has
    // no newline but is counted with one, so the sum is one byte too high.
    EXPECT_EQ(lineBytes, kBytes + 1);
    EXPECT_EQ(otherLines, 1);
    EXPECT_EQ(lastLine, QStringLiteral("0123456789abcdef").left(kBytes % 17));
}

TEST(ChildProcess, BoundedWaitTimesOutThenTerminateEndsTheChild) {
    ChildProcess child(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(child.start().has_value());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.waitForExit(300ms));
    const auto waited = std::chrono::steady_clock::now() - before;
    // The lower bound shows that the wait does not give up early. The upper one is loose for slow
    // machines but still far below the 60 s the child would sleep.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 20s);
    EXPECT_TRUE(child.isRunning());
    // A wait that timed out leaves no half-made result: the status stays None until the child has
    // really ended.
    EXPECT_EQ(child.exitStatus().kind, Kind::None);

    EXPECT_TRUE(child.terminate());
    ASSERT_TRUE(child.waitForExit(10s));
    EXPECT_EQ(child.exitStatus(), (ProcessExitStatus{Kind::Signaled, -1, SIGTERM}));
}

// The child says when SIGTERM has reached it and goes on, so the test knows it outlived it.
TEST(ChildProcess, KillEndsAChildThatIgnoresTerminate) {
    // A shell runs a trap only when its current command has finished, so the short sleeps make it
    // answer within about 0.05 s.
    ChildProcess child(sh(), {QStringLiteral("-c"),
                              QStringLiteral("trap 'echo survived' TERM; echo ready; while :; do sleep 0.05; done")});
    std::atomic<bool> ready{false};
    std::atomic<bool> survived{false};
    // Each flag stays set once its line has come; later lines must not clear it.
    child.onStdoutLine = [&](const QString &line) {
        ready = ready || line == QLatin1String("ready");
        survived = survived || line == QLatin1String("survived");
    };
    ASSERT_TRUE(child.start().has_value());
    // The trap is installed before "ready" is printed. A SIGTERM sent earlier would meet the
    // default action and simply end the shell.
    ASSERT_TRUE(drainUntil(child, [&] { return ready.load(); }));

    EXPECT_TRUE(child.terminate());
    ASSERT_TRUE(drainUntil(child, [&] { return survived.load(); }));
    EXPECT_TRUE(child.isRunning());
    EXPECT_TRUE(child.kill());
    ASSERT_TRUE(child.waitForExit(10s));
    EXPECT_EQ(child.exitStatus(), (ProcessExitStatus{Kind::Signaled, -1, SIGKILL}));
}

TEST(ChildProcess, SignalsFromAnotherThreadEndAnUnboundedWait) {
    struct Case {
        const char *name;
        // The pointer to member lets one loop run all three ways of signalling.
        bool (ChildProcess::*send)();
        QString script;
        ProcessExitStatus expected;
        // This is compared with everything the child wrote to stdout, not just its end.
        QByteArray stdoutTail;
    };
    // The interrupt case stands for a clean stop: the child finishes up and exits by itself.
    const Case cases[] = {
        {"terminate", &ChildProcess::terminate, QStringLiteral("echo ready; exec sleep 60"),
         {Kind::Signaled, -1, SIGTERM}, "ready\n"},
        {"interrupt", &ChildProcess::interrupt,
         QStringLiteral("trap 'echo cleaned-up; exit 7' INT; echo ready; while :; do sleep 0.05; done"),
         {Kind::Exited, 7, 0}, "ready\ncleaned-up\n"},
        {"kill", &ChildProcess::kill, QStringLiteral("trap '' TERM INT; echo ready; exec sleep 60"),
         {Kind::Signaled, -1, SIGKILL}, "ready\n"},
    };
    // "exec" puts sleep in the shell's place, so the signal reaches sleep itself. In the kill case
    // the ignored TERM and INT carry over the exec, so only SIGKILL can end that child early.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess child(sh(), {QStringLiteral("-c"), c.script});
        // Set by the callback while the main thread waits and read by the signalling thread, so it
        // has to be atomic.
        std::atomic<bool> ready{false};
        child.onStdoutLine = [&](const QString &line) {
            if (line == QLatin1String("ready"))
                ready = true;
        };
        ASSERT_TRUE(child.start().has_value());
        std::atomic<bool> sent{false};
        std::thread signaller([&] {
            // After the deadline the signal is sent anyway, so a child that never says "ready"
            // does not leave the main thread in its unbounded wait without a signal.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!ready && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(2ms);
            sent = (child.*c.send)();
        });
        const ProcessExitStatus status = child.waitForExit();
        // Joining comes before the checks: the thread uses the child and both flags by reference.
        signaller.join();
        EXPECT_TRUE(sent.load());
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(child.stdoutData(), c.stdoutTail);
    }
}

TEST(ChildProcess, SplitsLinesAtEveryKindOfEnding) {
    struct Case {
        QString script;
        QStringList stdoutLines;
        QStringList stderrLines;
    };
    // In the first script "\n" ends a, "\r\n" counts once for b, a lone "\r" ends c, and the two
    // newlines after d give d and an empty line. The e has no ending and still arrives. No output
    // at all gives no line, not an empty one.
    const Case cases[] = {
        {QStringLiteral("printf 'a\\nb\\r\\nc\\rd\\n\\ne'"),
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"), QString(), QStringLiteral("e")},
         {}},
        // "\r" and "\n" arriving in separate reads still end one line.
        {QStringLiteral("printf 'x\\r'; sleep 0.2; printf '\\ny\\n'"), {QStringLiteral("x"), QStringLiteral("y")}, {}},
        {QStringLiteral("printf 'frame=1\\rframe=2\\r' >&2; printf 'out\\r\\n'; printf '中文 line' >&2"),
         {QStringLiteral("out")},
         {QStringLiteral("frame=1"), QStringLiteral("frame=2"), QStringLiteral("中文 line")}},
        {QStringLiteral("printf ''"), {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script.toStdString());
        ChildProcess child(sh(), {QStringLiteral("-c"), c.script});
        QStringList out;
        QStringList err;
        child.onStdoutLine = [&](const QString &line) { out.append(line); };
        child.onStderrLine = [&](const QString &line) { err.append(line); };
        ASSERT_TRUE(child.start().has_value());
        // An unfinished last line is known to be complete only when its stream ends, so the lists
        // are compared after the exit.
        ASSERT_TRUE(child.waitForExit(10s));
        EXPECT_EQ(out, c.stdoutLines);
        EXPECT_EQ(err, c.stderrLines);
    }
}

TEST(ChildProcess, DestructorEndsAndReapsARunningChild) {
    struct Case {
        QString script;
    };
    // The second child ignores SIGTERM and is killed after the grace period.
    const Case cases[] = {
        {QStringLiteral("echo ready; exec sleep 60")},
        {QStringLiteral("trap '' TERM; echo ready; exec sleep 60")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script.toStdString());
        // Kept outside the inner block, because the object is destroyed before the pid is checked.
        pid_t pid = -1;
        {
            ChildProcess child(sh(), {QStringLiteral("-c"), c.script});
            bool ready = false;
            child.onStdoutLine = [&](const QString &line) { ready = ready || line == QLatin1String("ready"); };
            ASSERT_TRUE(child.start().has_value());
            pid = child.pid();
            // For the second child this is what proves the case: before "ready" its trap might not
            // be set, and the first SIGTERM would end it.
            ASSERT_TRUE(drainUntil(child, [&] { return ready; }));
        }
        // Reaped: no longer a child of ours, not even a zombie.
        int status = 0;
        // A child still running would give 0 and a zombie would give its pid, so -1 with ECHILD
        // proves it was reaped.
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

// The state letter of /proc/<pid>/stat ("R", "S", "Z", ...); empty once the process is gone.
QString processState(pid_t pid) {
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // The file reads like "7 (sh) S 1". The name in brackets may itself hold spaces or brackets,
    // so the last ")" is taken; here it is at index 5 and the letter at index 7.
    const qsizetype end = stat.lastIndexOf(')');
    return end < 0 || end + 2 >= stat.size() ? QString() : QString(QLatin1Char(stat.at(end + 2)));
}

// Gone for good: no such process, or one that has ended and waits only to be reaped.
bool processEnded(pid_t pid) {
    const QString state = processState(pid);
    return state.isEmpty() || state == QLatin1String("Z") || state == QLatin1String("X");
}

// Whether `signal` was sent to the process and waits to be taken (its own or its group's).
bool signalPending(pid_t pid, int signal) {
    // SigPnd holds signals sent to the thread, ShdPnd those sent to the whole process. SIGTERM,
    // number 15, is bit 14, which is 4000 in hexadecimal.
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith("SigPnd:") || line.startsWith("ShdPnd:")) {
            const quint64 mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
            if (mask & (quint64(1) << (signal - 1)))
                return true;
        }
    }
    return false;
}

TEST(ChildProcess, AChildOutlivesTheThreadThatStartedIt) {
    // Pool threads start children and end when idle; their children run on.
    ChildProcess child(QStringLiteral("sleep"), {QStringLiteral("600")});
    pid_t starter = -1;
    std::thread([&] {
        // Linux sends a parent-death signal when the thread that created the child ends, not just
        // when its process does. The kernel's thread id is needed to see that end in /proc.
        starter = pid_t(::syscall(SYS_gettid));
        ASSERT_TRUE(child.start().has_value());
    }).join();
    // The assertion inside the thread leaves only its lambda, so a failed start has to be caught
    // here again.
    ASSERT_GT(child.pid(), 0);
    // Once the thread is gone from the process's task list, whatever its end sent has been sent.
    const QString task = QStringLiteral("/proc/self/task/%1").arg(starter);
    ASSERT_TRUE(test::waitUntil([&] { return !QFileInfo::exists(task); }, 30s));

    EXPECT_FALSE(processEnded(child.pid()));
    // A signal already sent but not yet taken would leave the child looking alive, so pending ones
    // are checked as well.
    for (const int signal : {SIGTERM, SIGKILL})
        EXPECT_FALSE(signalPending(child.pid(), signal)) << signal;
    EXPECT_TRUE(child.isRunning());
}

TEST(ChildProcess, ChildrenEndWithTheProcessThatStartedThemEvenWhenKilled) {
    // A separate program stands in for the parent, since the parent has to be killed and the test
    // process must survive to look.
    ChildProcess program(executableDir() + QStringLiteral("/tarvio_children_program"), {});
    QList<pid_t> children;
    program.onStdoutLine = [&](const QString &line) {
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.size() == 3 && words[0] == QLatin1String("children"))
            children = {pid_t(words[1].toInt()), pid_t(words[2].toInt())};
    };
    ASSERT_TRUE(program.start().has_value());
    // The second condition ends the wait early when the program stops without printing its pids;
    // its stderr then goes into the failure message.
    ASSERT_TRUE(drainUntil(program, [&] { return !children.isEmpty() || !program.isRunning(); }, 60s));
    ASSERT_EQ(children.size(), 2) << program.stderrData().toStdString();
    // Both must be alive now, or finding them gone later would prove nothing.
    for (const pid_t pid : children)
        ASSERT_FALSE(processEnded(pid)) << pid;

    // SIGKILL gives the program no chance to clean up, so its children must end without any help
    // from its code.
    ASSERT_TRUE(program.kill());
    ASSERT_TRUE(program.waitForExit(60s));
    for (const pid_t pid : children)
        EXPECT_TRUE(test::waitUntil([&] { return processEnded(pid); }, 60s)) << pid << " still runs";
}

// Whether `pid` ignores `signal` (its SigIgn mask in /proc).
bool ignoresSignal(pid_t pid, int signal) {
    // A process that is gone has no SigIgn line to find, and the answer is then false.
    for (const QByteArray &line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith("SigIgn:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16) & (quint64(1) << (signal - 1));
    }
    return false;
}

// A child that ignores SIGTERM, given SIGKILL as its parent-death signal, ends with the process
// that started it all the same.
TEST(ChildProcess, AChildEndsWithUsOnTheParentDeathSignalChosenForIt) {
    ChildProcess program(executableDir() + QStringLiteral("/tarvio_children_program"), {QStringLiteral("stubborn")});
    pid_t stubborn = -1;
    program.onStdoutLine = [&](const QString &line) {
        const QStringList words = line.split(QLatin1Char(' '));
        // The program prints the word and one pid; other lines are passed over.
        if (words.size() == 2 && words[0] == QLatin1String("stubborn"))
            stubborn = pid_t(words[1].toInt());
    };
    ASSERT_TRUE(program.start().has_value());
    ASSERT_TRUE(drainUntil(program, [&] { return stubborn > 0 || !program.isRunning(); }, 60s));
    ASSERT_GT(stubborn, 0) << program.stderrData().toStdString();
    // Once it runs sleep, SIGTERM is ignored: the default parent-death signal would not end it.
    const QString commandLine = QStringLiteral("/proc/%1/cmdline").arg(stubborn);
    // The pid is known before the exec into sleep has necessarily happened. In cmdline the
    // arguments are separated by zero bytes, so comparing the start is enough.
    ASSERT_TRUE(test::waitUntil([&] { return readFile(commandLine).startsWith("sleep"); }, 60s));
    ASSERT_TRUE(ignoresSignal(stubborn, SIGTERM));

    ASSERT_TRUE(program.kill());
    ASSERT_TRUE(program.waitForExit(60s));
    EXPECT_TRUE(test::waitUntil([&] { return processEnded(stubborn); }, 60s)) << stubborn << " still runs";
    // Clears the process away when the check above has failed, so that a failing run does not
    // leave it behind.
    if (!processEnded(stubborn))
        ::kill(stubborn, SIGKILL);
}

} // namespace
} // namespace tarvio::platform
