/*
 * Exercises helper discovery with real shell scripts written into temporary directories, so
 * process start, exit status and output handling are all part of what is checked. The first two
 * tests call the lookup and probe functions directly with their own paths and time limits. The
 * later ones mainly go through the discovery object of a test environment, which keeps its
 * results, so scripts and search path have to be in place before the first status query.
 */
#include "extractor/ytdlp_helper_discovery.h"

#include "bridge_test_environment.h"
#include "platform/tool_locator.h"
#include "storage/localization.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace tarvio {
namespace {

using namespace YTDLPJSONBridge;
using test::BridgeTestEnvironment;

// Creates the directory first because a case may write into one that was just removed. The result
// is the path the tests launch.
QString script(const QString &dir, const QString &name, const QString &body) {
    QDir().mkpath(dir);
    return BridgeTestEnvironment::writeScript(dir + QLatin1Char('/') + name, body);
}

TEST(HelperDiscovery, ResourcesCopyFirstThenSearchPath) {
    QTemporaryDir root;
    const QString bin = root.filePath(QStringLiteral("Bin"));
    const QString sys1 = root.filePath(QStringLiteral("sys1"));
    const QString sys2 = root.filePath(QStringLiteral("sys2"));
    // The blanks around the text and the newline from echo show that the version is trimmed to
    // "helper 1.2".
    const QString working = QStringLiteral("echo \"  helper 1.2 \"; exit 0\n");

    // The expected status is compared as a whole, so a stray error text fails a case even when the
    // right program was found.
    struct Case {
        const char *name;
        std::function<void()> setUp;
        QStringList searchPath;
        HelperStatus expected;
    };
    // Without this, a script left by one case could be found by the next. Removing a directory
    // that does not exist is harmless.
    const auto clean = [&] {
        QDir(bin).removeRecursively();
        QDir(sys1).removeRecursively();
        QDir(sys2).removeRecursively();
    };
    const QString bundledPath = bin + QStringLiteral("/tarvio_helper");
    const QString sys1Path = sys1 + QStringLiteral("/tarvio_helper");
    const QString sys2Path = sys2 + QStringLiteral("/tarvio_helper");
    const QString name = QStringLiteral("tarvio_helper");
    // The expected values are positional: availability, source, path, name, version, error. In the
    // case without UTF-8, the octal escapes print the bytes 0xFF 0xFE, which can never occur in
    // valid UTF-8.
    const Case cases[] = {
        {"a working resources copy wins over the search path",
         [&] {
             script(bin, name, working);
             script(sys1, name, QStringLiteral("echo other; exit 0\n"));
         },
         {sys1},
         {true, HelperStatus::Source::bundled, bundledPath, name, QStringLiteral("helper 1.2"), std::nullopt}},
        {"a failing resources copy is replaced by the search-path result",
         [&] {
             // Once the search path delivers a working program, nothing of this failure remains in
             // the status: the expected error is empty.
             script(bin, name, QStringLiteral("echo broken >&2; exit 1\n"));
             script(sys1, name, working);
         },
         {sys1},
         {true, HelperStatus::Source::system, sys1Path, name, QStringLiteral("helper 1.2"), std::nullopt}},
        {"a resources file without execute permission is skipped",
         [&] {
             script(bin, name, working);
             // The body still works, so the missing execute bit is the only reason left to pass
             // this file over.
             QFile::setPermissions(bundledPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
             script(sys1, name, working);
         },
         {sys1},
         {true, HelperStatus::Source::system, sys1Path, name, QStringLiteral("helper 1.2"), std::nullopt}},
        {"no copy anywhere and no search path",
         [] {},
         {},
         {false, HelperStatus::Source::unavailable, name, name, std::nullopt,
          L(QStringLiteral("dependency.notOnPath")).arg(QStringLiteral("tarvio_helper"))}},
        {"empty and relative entries are skipped and the first directory wins",
         [&] {
             // The two scripts print different words, so the version also tells which directory
             // was used.
             script(sys1, name, QStringLiteral("echo first; exit 0\n"));
             script(sys2, name, QStringLiteral("echo second; exit 0\n"));
         },
         {QString(), QStringLiteral("relative"), root.filePath(QStringLiteral("missing")), sys1, QString(), sys2},
         {true, HelperStatus::Source::system, sys1Path, name, QStringLiteral("first"), std::nullopt}},
        {"a directory of that name on the path is no program",
         [&] {
             // Directories normally carry execute bits, so a check of permissions alone would
             // accept this one and never reach sys2.
             QDir().mkpath(sys1Path);
             script(sys2, name, working);
         },
         {sys1, sys2},
         {true, HelperStatus::Source::system, sys2Path, name, QStringLiteral("helper 1.2"), std::nullopt}},
        {"exit 0 without output is available without a version",
         [&] { script(sys1, name, QStringLiteral("exit 0\n")); },
         {sys1},
         {true, HelperStatus::Source::system, sys1Path, name, std::nullopt, std::nullopt}},
        {"output that is no UTF-8 gives no version",
         [&] { script(sys1, name, QStringLiteral("printf '\\377\\376'; exit 0\n")); },
         {sys1},
         {true, HelperStatus::Source::system, sys1Path, name, std::nullopt, std::nullopt}},
        {"a version printed before exit 3 does not count; the status does",
         [&] { script(sys1, name, QStringLiteral("echo 1.0; exit 3\n")); },
         {sys1},
         {false, HelperStatus::Source::unavailable, sys1Path, name, std::nullopt, QStringLiteral("exit=3")}},
        {"the trimmed error output explains a failure",
         [&] { script(sys1, name, QStringLiteral("echo '  no python here ' >&2; exit 127\n")); },
         {sys1},
         {false, HelperStatus::Source::unavailable, sys1Path, name, std::nullopt, QStringLiteral("no python here")}},
    };
    for (const Case &c : cases) {
        clean();
        c.setUp();
        const HelperProbeResult result = detectHelper(platform::ToolLocator(bin, c.searchPath));
        EXPECT_EQ(result.status, c.expected) << c.name;
        // The path is set on failure too: the bare name when nothing was found, the full path when
        // the program ran and exited with 3.
        EXPECT_EQ(result.program.executablePath, c.expected.executablePath) << c.name;
        EXPECT_TRUE(result.program.prefixArgs.isEmpty()) << c.name;
    }
}

TEST(HelperDiscovery, VersionProbeIsBoundedAndDrainsItsOutput) {
    QTemporaryDir root;
    const QString dir = root.path();
    // Far more than a pipe holds, on both outputs, before the exit: a probe that read only
    // after the exit would never see it end.
    const QString chatty = script(dir, QStringLiteral("chatty"),
                                  QStringLiteral("head -c 1000000 /dev/zero | tr '\\0' x >&2\n"
                                                 "head -c 1000000 /dev/zero | tr '\\0' y\n"
                                                 "exit 0\n"));
    QElapsedTimer timer;
    timer.start();
    // The limit is generous, so running into it means the probe is stuck, not that the machine is
    // slow.
    HelperProbeResult result =
        probeHelper(chatty, {}, HelperStatus::Source::system, QStringLiteral("x"), std::chrono::seconds(20));
    EXPECT_TRUE(result.status.isAvailable);
    // The output has no newline or blanks to trim, so any other length means that part of it was
    // lost.
    EXPECT_EQ(result.status.version->size(), 1000000);

    // With exec the started process is the sleeper itself. As a child of the shell it could
    // survive a kill and keep the output pipes open.
    const QString hanging = script(dir, QStringLiteral("hanging"), QStringLiteral("exec sleep 600\n"));
    timer.restart();
    result = probeHelper(hanging, {}, HelperStatus::Source::system, QStringLiteral("x"), std::chrono::milliseconds(500));
    // Ten times the limit leaves room for a loaded machine, yet stays far below the 600 seconds of
    // the script.
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_FALSE(result.status.isAvailable);
    // The source passed in holds only for a successful probe; a failure replaces it.
    EXPECT_EQ(result.status.source, HelperStatus::Source::unavailable);
    // The limit appears in seconds, so 500 ms becomes "0.5".
    EXPECT_EQ(result.status.errorDescription, L(QStringLiteral("dependency.versionTimedOut")).arg(QStringLiteral("0.5")));

    const QString missingTarget = dir + QStringLiteral("/does-not-exist");
    result = probeHelper(missingTarget, {}, HelperStatus::Source::bundled, QStringLiteral("x"));
    EXPECT_FALSE(result.status.isAvailable);
    // Stops here when there is no text, since the next line dereferences it.
    ASSERT_TRUE(result.status.errorDescription.has_value());
    EXPECT_FALSE(result.status.errorDescription->isEmpty());
}

TEST(HelperDiscovery, ResultsAreComputedOnceForConcurrentCallers) {
    test::BridgeTestEnvironment env;
    const YTDLPHelperDiscovery &discovery = env.discovery();
    // Each probe run appends a line, so the count shows how often discovery ran.
    const QString counter = env.path("probes.log");
    // The sleep keeps the first probe running while the other threads arrive, so their calls
    // overlap instead of finding a finished result.
    env.writeScript(env.binDir() + QStringLiteral("/tarvio_helper"),
                    QStringLiteral("echo run >> '%1'; sleep 0.3; echo 2023.03.04\n").arg(counter));
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes only its own element, so no lock is needed and
    // nothing is reallocated.
    std::vector<HelperStatus> seen(6);
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&seen, &discovery, i] { seen[static_cast<size_t>(i)] = discovery.helperStatus(); });
    // The results may be read only after every join.
    for (auto &thread : threads)
        thread.join();
    for (const HelperStatus &status : seen) {
        EXPECT_TRUE(status.isAvailable);
        EXPECT_EQ(status.source, HelperStatus::Source::bundled);
        EXPECT_EQ(status.version, QStringLiteral("2023.03.04"));
    }
    QFile log(counter);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Six calls but one line: the callers shared a single run.
    EXPECT_EQ(log.readAll().count('\n'), 1);

    // Deno is nowhere: the extractor stays usable and no runtime goes to it.
    EXPECT_FALSE(discovery.jsRuntimeStatus().isAvailable);
    EXPECT_EQ(discovery.jsRuntimeStatus().errorDescription, L(QStringLiteral("dependency.notOnPath")).arg(QStringLiteral("deno")));
    EXPECT_FALSE(discovery.resolvedJSRuntime().has_value());
    EXPECT_TRUE(discovery.isHelperAvailable());
}

// The runtime goes to the extractor only when its help lists the option that selects one; the
// release on this machine (Debian 12's) has none.
TEST(HelperDiscovery, RuntimeOnlyForAnExtractorThatTakesOne) {
    const struct {
        const char *name;
        QString helpBody;
        bool takes;
    } cases[] = {
        {"help lists the option", QStringLiteral("echo '  --js-runtimes RUNTIME  JavaScript runtimes to enable'; exit 0\n"), true},
        {"help without the option", QStringLiteral("echo '  --cookies FILE'; exit 0\n"), false},
        {"help that fails", QStringLiteral("echo '--js-runtimes' >&2; exit 2\n"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh environment per case, because a kept result would otherwise carry over to the
        // next help text.
        BridgeTestEnvironment env;
        QDir().mkpath(env.path("sys"));
        // The runtime works in every case, so only the help text decides the outcome.
        script(env.path("sys"), QStringLiteral("deno"), QStringLiteral("echo 'deno 2.0.0'; exit 0\n"));
        env.setSearchPath({env.path("sys")});
        // The body exits by itself, so the final exit 1 is reached only when the first argument is
        // not --help. The third case shows that the option does not count when help fails, here
        // with exit 2 and the text on the error output.
        env.writeHelper(QStringLiteral("[ \"$1\" = \"--help\" ] && { ") + c.helpBody + QStringLiteral("}\nexit 1\n"));
        EXPECT_TRUE(env.discovery().jsRuntimeStatus().isAvailable);
        EXPECT_EQ(env.discovery().helperCanUseJSRuntime(), c.takes);
        // A runtime is resolved only when it is available and the helper accepts it.
        EXPECT_EQ(env.discovery().resolvedJSRuntime().has_value(), c.takes);
    }

    // The machine's own extractor: releases before 2025 (Debian 12 ships 2023.03.04) have no
    // runtime option.
    const QString system = QStringLiteral("/usr/bin/yt-dlp");
    // The scripted cases have already run by now, so skipping drops only the check against the
    // installed program.
    if (!QFileInfo(system).isExecutable())
        GTEST_SKIP() << "no yt-dlp on this machine";
    QProcess version;
    version.start(system, {QStringLiteral("--version")});
    ASSERT_TRUE(version.waitForFinished(120000));
    // For example, "2023.03.04" gives 2023 and the check goes on. Output that does not start with
    // a number gives 0 and goes on as well.
    if (version.readAllStandardOutput().trimmed().left(4).toInt() >= 2025)
        GTEST_SKIP() << "a newer yt-dlp";
    EXPECT_FALSE(helperTakesJSRuntime(ResolvedProgram{system, {}}, std::chrono::seconds(120)));
}

} // namespace
} // namespace tarvio
