#include "extractor/ytdlp_process_runner.h"

#include "bridge_test_environment.h"
#include "storage/localization.h"
#include "support/files.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <csignal>

namespace tarvio {
namespace {

using namespace YTDLPJSONBridge;
using test::BridgeTestEnvironment;
using test::ProgressLog;

const QString kEsc = QStringLiteral("\x1b");

TEST(HelperProgressLines, NormalisedLinesAndFriendlyTexts) {
    const struct {
        QString line;
        const char *site;
        std::optional<QString> browser;
        QString normalized;
        std::optional<QString> message;
    } cases[] = {
        {QStringLiteral("[youtube] dQw4w9WgXcQ: Downloading webpage"), "youtube", std::nullopt,
         QStringLiteral("dQw4w9WgXcQ: Downloading webpage"), L(QStringLiteral("parse.step.requestPage"))},
        {QStringLiteral("  [generic] x: DOWNLOADING WEBPAGE  "), "vimeo", std::nullopt,
         QStringLiteral("x: DOWNLOADING WEBPAGE"), L(QStringLiteral("parse.step.requestPage"))},
        {QStringLiteral("[debug] Command-line config: []"), "youtube", std::nullopt, QString(), std::nullopt},
        {QStringLiteral("DEBUG: something"), "youtube", std::nullopt, QString(), std::nullopt},
        {kEsc + QStringLiteral("[0;31mERROR:") + kEsc + QStringLiteral("[0m [youtube] abc: Sign in to confirm"),
         "youtube", std::nullopt, QStringLiteral("ERROR: [youtube] abc: Sign in to confirm"),
         L(QStringLiteral("parse.step.loginCheck")).arg(QStringLiteral("YouTube"))},
        // A colour sequence that only appears once another one is removed.
        {kEsc + QStringLiteral("[3") + kEsc + QStringLiteral("[0m1mWARNING: slow"), "x", std::nullopt,
         QStringLiteral("WARNING: slow"), std::nullopt},
        {QStringLiteral("[Cookies] Extracting cookies from chrome"), "douyin", QStringLiteral("chrome"),
         QStringLiteral("Extracting cookies from chrome"), L(QStringLiteral("parse.step.readBrowserCookiesOf")).arg(QStringLiteral("Google Chrome"))},
        {QStringLiteral("[Cookies] Extracting cookies from firefox"), "douyin", std::nullopt,
         QStringLiteral("Extracting cookies from firefox"), L(QStringLiteral("parse.step.readBrowserLoginCookies"))},
        {QStringLiteral("Loaded 12 cookies"), "x", std::nullopt, QStringLiteral("Loaded 12 cookies"),
         L(QStringLiteral("parse.step.readLoginCookies"))},
        {QStringLiteral("[generic] Extracting URL: https://a/b"), "x", std::nullopt,
         QStringLiteral("Extracting URL: https://a/b"), L(QStringLiteral("parse.step.findVideoAddress"))},
        {QStringLiteral("[youtube] abc: Downloading player 1234"), "x", std::nullopt,
         QStringLiteral("abc: Downloading player 1234"), L(QStringLiteral("parse.step.playerScript"))},
        {QStringLiteral("[youtube] Downloading client config"), "x", std::nullopt,
         QStringLiteral("Downloading client config"), L(QStringLiteral("parse.step.clientConfig"))},
        {QStringLiteral("[youtube] abc: Downloading android player API JSON"), "x", std::nullopt,
         QStringLiteral("abc: Downloading android player API JSON"), L(QStringLiteral("parse.step.playerAPI"))},
        {QStringLiteral("[generic] index: Downloading m3u8 information"), "x", std::nullopt,
         QStringLiteral("index: Downloading m3u8 information"), L(QStringLiteral("parse.step.hlsPlaylist"))},
        {QStringLiteral("[generic] manifest: Downloading MPD manifest"), "x", std::nullopt,
         QStringLiteral("manifest: Downloading MPD manifest"), L(QStringLiteral("parse.step.dashPlaylist"))},
        {QStringLiteral("[info] Checking format 137"), "x", std::nullopt, QStringLiteral("Checking format 137"),
         L(QStringLiteral("parse.step.checkFormats"))},
        {QStringLiteral("[bilibili] Extracting information"), "x", std::nullopt,
         QStringLiteral("Extracting information"), L(QStringLiteral("parse.step.extractInfo"))},
        {QStringLiteral("[youtube:tab] Downloading playlist PL1"), "x", std::nullopt,
         QStringLiteral("Downloading playlist PL1"), L(QStringLiteral("parse.step.collectionEntries"))},
        {QStringLiteral("Using flat-playlist mode"), "x", std::nullopt, QStringLiteral("Using flat-playlist mode"),
         L(QStringLiteral("parse.step.collectionPreviewBuild"))},
        {QStringLiteral("[xhs] please login first"), "xiaohongshu", std::nullopt, QStringLiteral("please login first"),
         L(QStringLiteral("parse.step.loginCheck")).arg(QStringLiteral("小红书"))},
        {QStringLiteral("[download] 10% of 1MiB"), "x", std::nullopt, QStringLiteral("10% of 1MiB"), std::nullopt},
        {QStringLiteral("   "), "x", std::nullopt, QString(), std::nullopt},
    };
    for (const auto &c : cases) {
        const QString site = QString::fromLatin1(c.site);
        EXPECT_EQ(normalizedHelperProgressLine(c.line), c.normalized) << c.line.toStdString();
        EXPECT_EQ(friendlyHelperProgressMessage(c.line, site, c.browser), c.message) << c.line.toStdString();
    }
}

class HelperRunTest : public ::testing::Test {
protected:
    HelperInvocation invocationFor(const QString &program, const QString &site = QStringLiteral("youtube")) {
        HelperInvocation invocation;
        invocation.helper.executablePath = program;
        invocation.siteName = site;
        invocation.url = QStringLiteral("https://example.com/v");
        invocation.invocationArguments = {QStringLiteral("--dump-single-json"), invocation.url};
        invocation.outputFolder = env.tmpDir();
        return invocation;
    }
    std::expected<YTDLPJSONBridge::YTDLPAnswer, VideoError> run(const QString &body, const ParseCancellationToken *cancellation = nullptr,
                                               ProgressCallback progress = {}) {
        const QString program = env.writeScript(env.path("helper.sh"), body);
        return runHelperForInfo(invocationFor(program), cancellation, progress);
    }

    BridgeTestEnvironment env;
};

TEST_F(HelperRunTest, BadProgramsEndWithTheirErrorText) {
    const struct {
        const char *name;
        QString body;
        QString expected;  // a prefix when `prefixOnly`
        bool prefixOnly = false;
    } cases[] = {
        {"error output and exit 1",
         QStringLiteral("echo 'ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden' >&2\n"
                        "echo '{\"id\": 1}'\nexit 1\n"),
         QStringLiteral("tarvio_helper 解析失败: ERROR: [generic] Unable to download webpage: HTTP Error 403: Forbidden")},
        {"exit 2 without error output", QStringLiteral("exit 2\n"), QStringLiteral("tarvio_helper 解析失败: exit=2")},
        {"killed by a signal", QStringLiteral("kill -KILL $$\n"), QStringLiteral("tarvio_helper 解析失败: signal=9")},
        {"exit 0 with empty output", QStringLiteral("exit 0\n"), QStringLiteral("tarvio_helper JSON 输出无法读取: "),
         true},
        {"output that is no JSON", QStringLiteral("echo 'Traceback (most recent call last):'\n"),
         QStringLiteral("tarvio_helper JSON 输出无法读取: "), true},
        {"a JSON array", QStringLiteral("echo '[{\"id\": \"a\"}]'\n"), QStringLiteral("tarvio_helper dump-json 解析失败")},
        // The reader takes no bare values at the top level.
        {"a JSON text", QStringLiteral("echo '\"just text\"'\n"), QStringLiteral("tarvio_helper JSON 输出无法读取: "),
         true},
        {"truncated JSON", QStringLiteral("printf '{\"id\": \"a\", \"formats\": ['\n"),
         QStringLiteral("tarvio_helper JSON 输出无法读取: "), true},
    };
    for (const auto &c : cases) {
        const auto result = run(c.body);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind, VideoError::Kind::parse) << c.name;
        if (c.prefixOnly)
            EXPECT_TRUE(result.error().message.startsWith(c.expected)) << c.name << ": " << result.error().message.toStdString();
        else
            EXPECT_EQ(result.error().message, c.expected) << c.name;
        EXPECT_TRUE(env.tmpFiles().isEmpty()) << c.name << ": " << env.tmpFiles().join(u' ').toStdString();
    }

    const auto missing = runHelperForInfo(invocationFor(env.path("no-such-helper")), nullptr, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.startsWith(QStringLiteral("启动 tarvio_helper 解析引擎失败: ")))
        << missing.error().message.toStdString();
    EXPECT_TRUE(env.tmpFiles().isEmpty());
}

// An extractor that ran out of its address space says so in its error output; with a limit set
// that is the limit at work, and the failure says so instead of quoting a traceback.
TEST_F(HelperRunTest, AllocationFailureUnderTheLimitIsReportedAsTheLimit) {
    const struct {
        const char *name;
        QString stderrText;
        qint64 limitBytes;
        QString expected;
        UserFacingErrorCode code = UserFacingErrorCode::none;
    } cases[] = {
        {"Python", QStringLiteral("Traceback (most recent call last):\n  File \"x.py\", line 1, in f\nMemoryError"),
         256 << 20, QStringLiteral("tarvio_helper 解析失败: 解析引擎超出内存上限（256 MiB），已被停止")},
        {"C", QStringLiteral("ERROR: [Errno 12] Cannot allocate memory"), qint64(4096) << 20,
         QStringLiteral("tarvio_helper 解析失败: 解析引擎超出内存上限（4096 MiB），已被停止")},
        {"no limit", QStringLiteral("MemoryError"), 0, QStringLiteral("tarvio_helper 解析失败: MemoryError")},
        {"another failure", QStringLiteral("ERROR: Unsupported URL"), 256 << 20,
         QStringLiteral("tarvio_helper 解析失败: ERROR: Unsupported URL"), UserFacingErrorCode::unsupported},
        {"a title that mentions it", QStringLiteral("ERROR: [generic] Fixing MemoryErrors in Python: 404"), 256 << 20,
         QStringLiteral("tarvio_helper 解析失败: ERROR: [generic] Fixing MemoryErrors in Python: 404")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString body = QStringLiteral("cat >&2 <<'EOF'\n") + c.stderrText + QStringLiteral("\nEOF\nexit 1\n");
        HelperInvocation invocation = invocationFor(env.writeScript(env.path("helper.sh"), body));
        invocation.addressSpaceLimitBytes = c.limitBytes;
        const auto result = runHelperForInfo(invocation, nullptr, {});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), VideoError::parse(c.expected, c.code));
    }
}

// A failed run gets its code from what the program wrote to its error output, read once here;
// a run that says nothing, or fails for want of a readable answer, has none.
TEST_F(HelperRunTest, ErrorOutputGivesTheFailureItsCode) {
    const struct {
        const char *name;
        QString body;
        UserFacingErrorCode code;
    } cases[] = {
        {"a bot check", QStringLiteral("echo \"ERROR: [youtube] abc: Sign in to confirm you're not a bot\" >&2\nexit 1\n"),
         UserFacingErrorCode::loginRequired},
        {"a name that does not resolve, on a page called login",
         QStringLiteral("echo 'ERROR: [generic] login: Unable to download webpage: <urlopen error [Errno -2] Name or "
                        "service not known>' >&2\nexit 1\n"),
         UserFacingErrorCode::network},
        {"too many requests", QStringLiteral("echo 'ERROR: HTTP Error 429: Too Many Requests' >&2\nexit 1\n"),
         UserFacingErrorCode::rateLimited},
        {"a private video", QStringLiteral("echo 'WARNING: retrying' >&2\necho 'ERROR: HTTP Error 403: Forbidden' >&2\nexit 1\n"),
         UserFacingErrorCode::accessDenied},
        {"an unsupported page", QStringLiteral("echo 'ERROR: Unsupported URL: https://x.test/' >&2\nexit 1\n"),
         UserFacingErrorCode::unsupported},
        {"a page that is gone", QStringLiteral("echo 'ERROR: HTTP Error 404: Not Found' >&2\nexit 1\n"),
         UserFacingErrorCode::none},
        {"silent exit", QStringLiteral("exit 2\n"), UserFacingErrorCode::none},
        {"an answer that is no JSON", QStringLiteral("echo 'login required'\n"), UserFacingErrorCode::none},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.body);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, c.code) << result.error().message.toStdString();
    }
}

// What the extractor prints is read into this process only within bounds: its size, and the
// formats and fragments of the document (all lists together, playlist entries included). A
// document at the bounds is read; one past them fails with its message before anything is built.
TEST_F(HelperRunTest, OutputsBeyondTheBoundsFailWithTheirMessage) {
    // A document from Python: `expression` is the JSON value, built with json.dumps.
    const auto python = [](const QString &expression) {
        return QStringLiteral("exec python3 -c 'import json, sys; sys.stdout.write(json.dumps(%1))'\n").arg(expression);
    };
    const QString formats = L(QStringLiteral("error.extractorTooManyFormats")).arg(kMaxHelperFormats);
    const QString fragments = L(QStringLiteral("error.extractorTooManyFragments")).arg(kMaxHelperFragments);
    const struct {
        const char *name;
        QString body;
        std::optional<QString> error;  // nothing: read
    } cases[] = {
        {"output just past the bound",
         QStringLiteral("head -c %1 /dev/zero | tr '\\0' ' '\necho '{}'\n").arg(kMaxHelperOutputBytes - 1),
         L(QStringLiteral("error.extractorOutputTooLarge")).arg(kMaxHelperOutputBytes >> 20)},
        {"formats at the bound", python(QStringLiteral("{\"formats\": [{\"url\": \"u\"}] * %1}").arg(kMaxHelperFormats)),
         std::nullopt},
        {"formats of playlist entries past the bound",
         python(QStringLiteral("{\"_type\": \"playlist\", \"entries\": [{\"formats\": [{}] * %1}, {\"formats\": [{}] * %2}]}")
                    .arg(kMaxHelperFormats / 2)
                    .arg(kMaxHelperFormats / 2 + 1)),
         formats},
        {"fragments at the bound",
         python(QStringLiteral("{\"formats\": [{\"fragments\": [{\"url\": \"f\"}] * %1}]}").arg(kMaxHelperFragments)),
         std::nullopt},
        {"fragments of two formats past the bound",
         python(QStringLiteral("{\"formats\": [{\"fragments\": [{\"url\": \"f\"}] * %1}] * 2}").arg(kMaxHelperFragments / 2 + 1)),
         fragments},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(c.body);
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), VideoError::parse(*c.error));
        } else {
            EXPECT_TRUE(result.has_value()) << result.error().message.toStdString();
        }
        EXPECT_TRUE(env.tmpFiles().isEmpty());
    }
}

TEST_F(HelperRunTest, OutputGoesToAPrivateTemporaryFileThatIsRemoved) {
    // The program reports what its standard output is: mode and path of the file behind fd 1.
    const auto result = run(QStringLiteral("target=$(readlink /proc/$$/fd/1)\n"
                                           "mode=$(stat -L -c %a /proc/$$/fd/1)\n"
                                           "printf '{\"mode\": \"%s\", \"path\": \"%s\"}' \"$mode\" \"$target\"\n"));
    ASSERT_TRUE(result.has_value()) << result.error().message.toStdString();
    EXPECT_EQ(result->info().value(QLatin1String("mode")).toString(), QStringLiteral("600"));
    const QString path = result->info().value(QLatin1String("path")).toString();
    EXPECT_TRUE(path.startsWith(env.tmpDir() + QStringLiteral("/tarvio-"))) << path.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("/tarvio-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"
                                                  "\\.stdout$"))
                    .match(path)
                    .hasMatch())
        << path.toStdString();
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(env.tmpFiles().isEmpty());
}

// Passwords, headers and URLs with a user name never stand on the command line, which every
// user of the machine can read: the program finds them in a private file that is gone after the run.
TEST_F(HelperRunTest, SecretsReachTheProgramThroughAPrivateFileNotItsArguments) {
    const QString body = QStringLiteral(
        "printf '%s\\n' \"$@\" > '%1'\n"
        "while [ $# -gt 0 ]; do [ \"$1\" = --config-locations ] && conf=\"$2\"; shift; done\n"
        "cp \"$conf\" '%2'\n"
        "stat -c %a \"$conf\" > '%3'\n"
        "echo '{}'\n")
                             .arg(env.path("argv.txt"), env.path("conf.txt"), env.path("mode.txt"));
    HelperInvocation invocation = invocationFor(env.writeScript(env.path("helper.sh"), body));
    invocation.url = QStringLiteral("https://user:pa55word@example.com/v?it's=1");
    invocation.invocationArguments = {
        QStringLiteral("--dump-single-json"), QStringLiteral("--proxy"), QStringLiteral("http://proxyuser:s3cret@127.0.0.1:8080"),
        QStringLiteral("--add-header"), QStringLiteral("Authorization: Bearer t0ken"), QStringLiteral("-f"),
        QStringLiteral("best"), invocation.url};
    const auto result = runHelperForInfo(invocation, nullptr, {});
    ASSERT_TRUE(result.has_value()) << result.error().message.toStdString();

    const QString argv = test::readText(env.path("argv.txt"));
    for (const char *secret : {"pa55word", "s3cret", "t0ken"})
        EXPECT_FALSE(argv.contains(QLatin1String(secret))) << secret << " in " << argv.toStdString();
    EXPECT_TRUE(argv.startsWith(QStringLiteral("--dump-single-json\n-f\nbest\n--config-locations\n"))) << argv.toStdString();
    EXPECT_EQ(test::readText(env.path("conf.txt")),
              QStringLiteral("# coding: utf-8\n'--proxy'\n'http://proxyuser:s3cret@127.0.0.1:8080'\n'--add-header'\n"
                             "'Authorization: Bearer t0ken'\n'https://user:pa55word@example.com/v?it'\\''s=1'\n"));
    EXPECT_EQ(test::readText(env.path("mode.txt")), QStringLiteral("600\n"));
    EXPECT_TRUE(env.tmpFiles().isEmpty()) << env.tmpFiles().join(u' ').toStdString();

    // Without a secret there is no file.
    invocation.invocationArguments = {QStringLiteral("--dump-single-json"), QStringLiteral("--proxy"),
                                      QStringLiteral("http://127.0.0.1:8080"), QStringLiteral("https://example.com/v")};
    ASSERT_TRUE(runHelperForInfo(invocation, nullptr, {}).has_value());
    EXPECT_EQ(test::readText(env.path("argv.txt")),
              QStringLiteral("--dump-single-json\n--proxy\nhttp://127.0.0.1:8080\nhttps://example.com/v\n"));
}

TEST_F(HelperRunTest, ErrorOutputBecomesProgressWhileWaiting) {
    ProgressLog progress;
    const QString arguments = env.path("arguments.txt");
    const auto result = run(QStringLiteral("printf '%s\\n' \"$@\" > '%1'\n").arg(arguments) +
                            QStringLiteral("printf '\\033[0;31mERROR:\\033[0m please sign in\\n' >&2\n"
                                           "echo '[youtube] abc: Downloading webpage' >&2\n"
                                           "echo '[debug] noise' >&2\n"
                                           "sleep 1.3\n"
                                           "printf '[generic] Extracting URL: x\\r[generic] x: Downloading m3u8 information\\n' >&2\n"
                                           "sleep 2.2\n"
                                           "echo '{\"id\": \"abc\"}'\n"),
                            nullptr, progress.callback());
    ASSERT_TRUE(result.has_value()) << result.error().message.toStdString();
    const QStringList texts = progress.snapshot();

    // Fixed steps first and last, the program's lines in between, in the order they came.
    ASSERT_GE(texts.size(), 5);
    EXPECT_EQ(texts.mid(0, 3), (QStringList{L(QStringLiteral("parse.step.prepareHelper")),
                                            L(QStringLiteral("parse.step.startHelper")),
                                            L(QStringLiteral("parse.step.waitHelper"))}));
    EXPECT_EQ(texts.mid(texts.size() - 2), (QStringList{L(QStringLiteral("parse.step.helperReturned")),
                                                        L(QStringLiteral("parse.step.readHelperJSON"))}));
    QStringList lineTexts;
    QList<int> waitedSeconds;
    const QRegularExpression waiting(
        QStringLiteral("^") +
        QRegularExpression::escape(L(QStringLiteral("parse.step.waitingSeconds"))).replace(QRegularExpression::escape(QStringLiteral("%1")), QStringLiteral("(\\d+)")) +
        QStringLiteral("$"));
    for (const QString &text : texts.mid(3, texts.size() - 5)) {
        if (const auto match = waiting.match(text); match.hasMatch())
            waitedSeconds.append(match.captured(1).toInt());
        else
            lineTexts.append(text);
    }
    EXPECT_EQ(lineTexts, (QStringList{L(QStringLiteral("parse.step.loginCheck")).arg(QStringLiteral("YouTube")), L(QStringLiteral("parse.step.requestPage")),
                                      L(QStringLiteral("parse.step.findVideoAddress")), L(QStringLiteral("parse.step.hlsPlaylist"))}));
    // Every whole second once, in order (a loaded machine may add a fourth).
    ASSERT_GE(waitedSeconds.size(), 3);
    EXPECT_EQ(waitedSeconds.mid(0, 3), (QList<int>{1, 2, 3}));
    for (qsizetype i = 1; i < waitedSeconds.size(); ++i)
        EXPECT_EQ(waitedSeconds[i], waitedSeconds[i - 1] + 1);

    EXPECT_TRUE(env.logContains(QStringLiteral("[Tarvio] tarvio_helper stderr: ERROR: please sign in")));
    EXPECT_FALSE(env.logContains(QStringLiteral("noise")));
    EXPECT_TRUE(env.logContains(QStringLiteral("[Tarvio] tarvio_helper 调用命令: ")));
    // Without cookies the program is handed neither a cookie file nor a browser.
    EXPECT_EQ(test::readText(arguments), QStringLiteral("--dump-single-json\nhttps://example.com/v\n"));
}

TEST_F(HelperRunTest, CancellationTerminatesTheProgram) {
    // Each program writes its pid first and says it is ready once its signal handling is set up.
    const QString pidFile = env.path("pid");
    const QString endedFile = env.path("ended");
    const struct {
        const char *name;
        QString body;
        bool endsOnTerm;
    } cases[] = {
        // Ends by itself on SIGTERM, and says so.
        {"ends on SIGTERM",
         QStringLiteral("echo $$ > '%1'\nsleep 600 & child=$!\ntrap 'echo term > \"%2\"; kill $child; exit 0' TERM\n"
                        "echo '[x] Extracting URL: ready' >&2\nwait $child\n")
             .arg(pidFile, endedFile),
         true},
        // Ignores SIGTERM (the disposition survives exec): only the kill after the grace ends it.
        {"ignores SIGTERM",
         QStringLiteral("echo $$ > '%1'\ntrap '' TERM\necho '[x] Extracting URL: ready' >&2\nexec sleep 600\n").arg(pidFile),
         false},
    };
    for (const auto &c : cases) {
        QFile::remove(pidFile);
        QFile::remove(endedFile);
        ParseCancellationToken cancellation;
        QElapsedTimer sinceCancel;
        auto progress = [&](const QString &text) {
            if (text == L(QStringLiteral("parse.step.findVideoAddress"))) {
                sinceCancel.start();
                cancellation.cancel();
            }
        };
        const auto result = run(c.body, &cancellation, progress);
        const qint64 elapsed = sinceCancel.elapsed();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(result.error().isCancellation()) << c.name;
        const pid_t pid = static_cast<pid_t>(test::readFile(pidFile).trimmed().toInt());
        ASSERT_GT(pid, 0) << c.name;
        errno = 0;
        EXPECT_NE(::kill(pid, 0), 0) << c.name << ": the program still runs";
        // SIGTERM came first; a program that ended on it was not waited out, one that ignored
        // it was killed no sooner than the grace allowed.
        EXPECT_EQ(QFileInfo::exists(endedFile), c.endsOnTerm) << c.name;
        if (!c.endsOnTerm) {
            EXPECT_GE(elapsed, kHelperTerminateGrace.count() - 100) << c.name;
        }
        EXPECT_TRUE(env.tmpFiles().isEmpty()) << c.name;
    }

    // Cancelled before it starts: nothing runs.
    ParseCancellationToken cancelled;
    cancelled.cancel();
    const auto result = run(QStringLiteral("touch '%1'\n").arg(env.path("ran")), &cancelled);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().isCancellation());
    EXPECT_FALSE(QFileInfo::exists(env.path("ran")));
}

} // namespace
} // namespace tarvio
