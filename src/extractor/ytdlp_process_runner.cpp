#include "extractor/ytdlp_process_runner.h"

#include "extractor/extractor_failure_codes.h"
#include "extractor/ytdlp_json_bridge.h"
#include "platform/child_process.h"
#include "platform/log.h"
#include "storage/localization.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvio::YTDLPJSONBridge {
namespace {

// The error output kept for the failure message: its last part is what explains the failure.
constexpr qsizetype kMaxErrorOutputChars = 256 * 1024;

QString errnoText(int error) {
    char buffer[256];
    return QString::fromLocal8Bit(strerror_r(error, buffer, sizeof buffer));
}

QString cookiePolicyText(const std::optional<DownloadParsePolicy> &policy) {
    const auto options = policy ? ytdlpBridgeOptions(*policy) : std::nullopt;
    return passesSiteCookieFile(options) ? QStringLiteral("siteScoped") : QStringLiteral("none");
}

void report(const ProgressCallback &progress, const QString &text) {
    if (progress)
        progress(text);
}

bool cancelled(const ParseCancellationToken *cancellation) { return cancellation && cancellation->isCancelled(); }

constexpr qint64 kMiB = 1024 * 1024;

// Whether the error output of a failed run says that an allocation failed: with a bound on the
// address space that is the bound at work (Python raises MemoryError, C code reports ENOMEM,
// C++ code std::bad_alloc).
bool reportsFailedAllocation(const QString &errorOutput) {
    static const QRegularExpression failedAllocation(
        QStringLiteral(R"((^|\s|:)MemoryError\b|Cannot allocate memory|std::bad_alloc)"),
        QRegularExpression::MultilineOption);
    return failedAllocation.match(errorOutput).hasMatch();
}

// The arguments split into those any user may see (`open`, in order) and those that carry a
// secret (`secret`, in order): the values of the options that take a password or a header, a
// proxy address with a user name, and a URL with a user name or password.
struct SplitArguments {
    QStringList open;
    QStringList secret;
};

bool hasUserInfo(const QString &argument) {
    if (!argument.contains(QLatin1String("://")) || !argument.contains(QLatin1Char('@')))
        return false;
    return !QUrl(argument).userInfo().isEmpty();
}

SplitArguments splitSecretArguments(const QStringList &arguments) {
    static const QStringList secretValued{
        QStringLiteral("--username"),     QStringLiteral("-u"),
        QStringLiteral("--password"),     QStringLiteral("-p"),
        QStringLiteral("--video-password"), QStringLiteral("--ap-username"),
        QStringLiteral("--ap-password"),  QStringLiteral("--client-certificate-password"),
        QStringLiteral("--add-header"),   QStringLiteral("--twofactor"),
    };
    SplitArguments split;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (hasValue && (secretValued.contains(argument) ||
                         (argument == QLatin1String("--proxy") && arguments[i + 1].contains(QLatin1Char('@'))))) {
            split.secret << argument << arguments[i + 1];
            ++i;
        } else if (hasUserInfo(argument)) {
            split.secret << argument;
        } else {
            split.open << argument;
        }
    }
    return split;
}

// One argument as the extractor's configuration file reads it (shell words): in single quotes,
// a quote inside written as '\''.
QByteArray configWord(const QString &argument) {
    QByteArray word = argument.toUtf8();
    word.replace('\'', "'\\''");
    return '\'' + word + '\'';
}

// Writes `arguments` into a new private (0600) file in `folder` that the extractor reads with
// --config-locations; the file, or the failure for the user.
std::expected<ProcessOutputTarget, VideoError> writeArgumentsFile(const QStringList &arguments, const QString &folder) {
    auto created = makeTemporaryProcessOutputTarget(QStringLiteral("conf"), folder);
    if (!created)
        return created;
    QByteArray text = "# coding: utf-8\n";
    for (const QString &argument : arguments)
        text += configWord(argument) + '\n';
    const char *cursor = text.constData();
    qsizetype left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(created->fd, cursor, size_t(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            const int error = errno;
            platform::logLine(QStringLiteral("[Tarvio] 写入 tarvio_helper 参数文件失败: %1").arg(errnoText(error)));
            cleanupProcessOutputTarget(*created);
            return std::unexpected(VideoError::parse(QStringLiteral("创建 tarvio_helper conf 临时文件失败"), UserFacingErrorCode::fileIO));
        }
        cursor += written;
        left -= written;
    }
    closeProcessOutputTarget(*created);
    return created;
}

void logInvocation(const HelperInvocation &invocation, const QStringList &arguments) {
    platform::logLine(QStringLiteral("[Tarvio] tarvio_helper 调用命令: %1")
                          .arg(renderInvocationCommand(invocation.helper.executablePath, arguments)));
    if (invocation.addressSpaceLimitBytes > 0)
        platform::logLine(QStringLiteral("[Tarvio] tarvio_helper 内存上限: %1 MiB")
                              .arg(invocation.addressSpaceLimitBytes / kMiB));
    const QString policy = cookiePolicyText(invocation.parsePolicy);
    if (invocation.browserCookieSource) {
        platform::logLine(QStringLiteral("[Tarvio] tarvio_helper cookie 透传: site=%1 browser=%2 policy=%3")
                              .arg(invocation.siteName, *invocation.browserCookieSource, policy));
    } else if (invocation.cookieFilePath) {
        platform::logLine(QStringLiteral("[Tarvio] tarvio_helper cookie 透传: site=%1 count=%2 policy=%3 file=%4")
                              .arg(invocation.siteName)
                              .arg(invocation.cookieCount)
                              .arg(policy, *invocation.cookieFilePath));
    } else {
        platform::logLine(QStringLiteral("[Tarvio] tarvio_helper cookie 透传: site=%1 count=%2 policy=%3 file=<none>")
                              .arg(invocation.siteName)
                              .arg(invocation.cookieCount)
                              .arg(policy));
    }
}

VideoError outputTooLarge() {
    return VideoError::parse(L(QStringLiteral("error.extractorOutputTooLarge")).arg(kMaxHelperOutputBytes >> 20));
}

// Reads the whole file behind `fd` from its start.
std::expected<QByteArray, VideoError> readOutput(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > kMaxHelperOutputBytes) {
        platform::logLine(QStringLiteral("[Tarvio] tarvio_helper 输出过大: %1 字节").arg(qint64(st.st_size)));
        return std::unexpected(outputTooLarge());
    }
    QByteArray bytes;
    if (::lseek(fd, 0, SEEK_SET) < 0)
        return bytes;  // unreadable output counts as empty
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (bytes.size() + n > kMaxHelperOutputBytes)
                return std::unexpected(outputTooLarge());
            bytes.append(buffer, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QByteArray();
        return bytes;
    }
}

std::optional<VideoError> exceedsDocumentBounds(const YTDLPAnswer &answer) {
    if (answer.formatCount() > kMaxHelperFormats) {
        platform::logLine(QStringLiteral("[Tarvio] tarvio_helper 结果的格式超过 %1 个").arg(kMaxHelperFormats));
        return VideoError::parse(L(QStringLiteral("error.extractorTooManyFormats")).arg(kMaxHelperFormats));
    }
    if (answer.fragmentCount() > kMaxHelperFragments) {
        platform::logLine(QStringLiteral("[Tarvio] tarvio_helper 结果的片段超过 %1 个").arg(kMaxHelperFragments));
        return VideoError::parse(L(QStringLiteral("error.extractorTooManyFragments")).arg(kMaxHelperFragments));
    }
    return std::nullopt;
}

} // namespace

std::expected<ProcessOutputTarget, VideoError> makeTemporaryProcessOutputTarget(const QString &label,
                                                                              const QString &folder) {
    const QString name = QStringLiteral("tarvio-") +
                         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('.') + label;
    const QString path = QDir(folder).filePath(name);
    // O_EXCL with O_NOFOLLOW: the name is new, and nobody can have planted a link under it.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        platform::logLine(QStringLiteral("[Tarvio] 创建 tarvio_helper 临时文件失败: %1: %2").arg(path, errnoText(error)));
        return std::unexpected(VideoError::parse(QStringLiteral("创建 tarvio_helper %1 临时文件失败").arg(label), UserFacingErrorCode::fileIO));
    }
    return ProcessOutputTarget{path, fd};
}

void closeProcessOutputTarget(ProcessOutputTarget &target) {
    if (target.fd >= 0) {
        ::close(target.fd);
        target.fd = -1;
    }
}

void cleanupProcessOutputTarget(ProcessOutputTarget &target) {
    closeProcessOutputTarget(target);
    if (!target.path.isEmpty()) {
        ::unlink(QFile::encodeName(target.path).constData());
        target.path.clear();
    }
}

QString normalizedHelperProgressLine(const QString &line) {
    static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;]*[A-Za-z]"));
    static const QRegularExpression firstTag(QStringLiteral("\\[[^\\]]+\\]\\s*"));
    QString text = line.trimmed();
    // Removing one sequence can join the pieces of another; repeat until none is left.
    for (;;) {
        const QString stripped = QString(text).remove(colour);
        if (stripped == text)
            break;
        text = stripped;
    }
    if (text.startsWith(QLatin1String("[debug]")) || text.startsWith(QLatin1String("DEBUG:")))
        return QString();
    if (text.startsWith(QLatin1String("WARNING:")) || text.startsWith(QLatin1String("ERROR:")))
        return text;
    const QRegularExpressionMatch match = firstTag.match(text);
    if (match.hasMatch())
        text.remove(match.capturedStart(), match.capturedLength());
    return text.trimmed();
}

std::optional<QString> friendlyHelperProgressMessage(const QString &line, const QString &siteName,
                                                     const std::optional<QString> &browserCookieSource) {
    const QString normalized = normalizedHelperProgressLine(line);
    if (normalized.isEmpty())
        return std::nullopt;
    const QString lower = normalized.toLower();
    auto has = [&lower](const char *needle) { return lower.contains(QLatin1String(needle)); };

    if (has("extracting cookies from") || has("extracting cookies")) {
        if (browserCookieSource)
            return L(QStringLiteral("parse.step.readBrowserCookiesOf")).arg(browserCookieDisplayName(*browserCookieSource));
        return L(QStringLiteral("parse.step.readBrowserLoginCookies"));
    }
    if (has("loading cookies") || (has("cookies") && has("loaded")))
        return L(QStringLiteral("parse.step.readLoginCookies"));
    if (has("extracting url"))
        return L(QStringLiteral("parse.step.findVideoAddress"));
    if (has("downloading webpage") || has("download webpage"))
        return L(QStringLiteral("parse.step.requestPage"));
    if (has("downloading player") || has("player js"))
        return L(QStringLiteral("parse.step.playerScript"));
    if (has("client config") || has("visitor data"))
        return L(QStringLiteral("parse.step.clientConfig"));
    if (has("player api") || has("api json") || has("initial data"))
        return L(QStringLiteral("parse.step.playerAPI"));
    if (has("downloading m3u8") || has("m3u8 information"))
        return L(QStringLiteral("parse.step.hlsPlaylist"));
    if (has("downloading mpd") || has("mpd manifest"))
        return L(QStringLiteral("parse.step.dashPlaylist"));
    if (has("checking") && has("format"))
        return L(QStringLiteral("parse.step.checkFormats"));
    if (has("extracting information") || has("extracting info"))
        return L(QStringLiteral("parse.step.extractInfo"));
    if (has("playlist") && (has("downloading") || has("extracting")))
        return L(QStringLiteral("parse.step.collectionEntries"));
    if (has("flat-playlist") || has("flat playlist"))
        return L(QStringLiteral("parse.step.collectionPreviewBuild"));
    if (has("sign in") || has("not a bot") || has("login"))
        return L(QStringLiteral("parse.step.loginCheck")).arg(siteDisplayName(siteName));
    return std::nullopt;
}

std::expected<YTDLPAnswer, VideoError> runHelperForInfo(const HelperInvocation &invocation,
                                                        const ParseCancellationToken *cancellation,
                                                        const ProgressCallback &progress) {
    if (cancelled(cancellation))
        return std::unexpected(VideoError::cancelled());

    // Passwords, headers and URLs with a user name go through a private file instead of the
    // command line, which every user of the machine can read (ps, /proc/<pid>/cmdline).
    SplitArguments arguments = splitSecretArguments(invocation.invocationArguments);
    ProcessOutputTarget secretFile;
    if (!arguments.secret.isEmpty()) {
        auto written = writeArgumentsFile(arguments.secret, invocation.outputFolder);
        if (!written)
            return std::unexpected(written.error());
        secretFile = std::move(*written);
        arguments.open << QStringLiteral("--config-locations") << secretFile.path;
    }
    struct SecretFileCleanup {
        ProcessOutputTarget &file;
        ~SecretFileCleanup() { cleanupProcessOutputTarget(file); }
    } secretCleanup{secretFile};

    platform::ChildProcess process(invocation.helper.executablePath, arguments.open);
    logInvocation(invocation, arguments.open);
    report(progress, L(QStringLiteral("parse.step.prepareHelper")));

    auto created = makeTemporaryProcessOutputTarget(QStringLiteral("stdout"), invocation.outputFolder);
    if (!created)
        return std::unexpected(created.error());
    ProcessOutputTarget target = std::move(*created);
    // Declared after `process`, so it runs first on every way out: the files are gone even while
    // the destructor of a cancelled child is still waiting for it.
    struct Cleanup {
        ProcessOutputTarget &target;
        ProcessOutputTarget &secretFile;
        ~Cleanup() {
            cleanupProcessOutputTarget(target);
            cleanupProcessOutputTarget(secretFile);
        }
    } cleanup{target, secretFile};

    if (invocation.addressSpaceLimitBytes > 0)
        process.setResourceLimit(RLIMIT_AS, rlim_t(invocation.addressSpaceLimitBytes));
    process.setOutputToFile(platform::ChildProcess::Channel::Stdout, target.path);
    process.setOutputToPipe(platform::ChildProcess::Channel::Stderr, /*capture=*/false);

    // Every error-output line goes to the log and, when it means something to the user, to the
    // progress texts; the last part of the output is kept for the failure message. The callback
    // runs on this thread, inside waitForExit().
    QString errorOutput;
    process.onStderrLine = [&](const QString &rawLine) {
        errorOutput += rawLine;
        errorOutput += QLatin1Char('\n');
        if (errorOutput.size() > kMaxErrorOutputChars)
            errorOutput.remove(0, errorOutput.size() - kMaxErrorOutputChars);
        const QString normalized = normalizedHelperProgressLine(rawLine);
        if (normalized.isEmpty())
            return;
        platform::logLine(QStringLiteral("[Tarvio] tarvio_helper stderr: %1").arg(normalized));
        if (const auto message =
                friendlyHelperProgressMessage(rawLine, invocation.siteName, invocation.browserCookieSource))
            report(progress, *message);
    };

    report(progress, L(QStringLiteral("parse.step.startHelper")));
    if (auto started = process.start(); !started)
        return std::unexpected(VideoError::parse(QStringLiteral("启动 tarvio_helper 解析引擎失败: ") + started.error()));

    report(progress, L(QStringLiteral("parse.step.waitHelper")));
    const auto startTime = std::chrono::steady_clock::now();
    qint64 lastReportedSecond = 0;
    for (;;) {
        if (cancelled(cancellation)) {
            platform::logLine(QStringLiteral("[Tarvio] 解析任务已取消，终止 tarvio_helper 进程 pid=%1").arg(process.pid()));
            process.terminate();
            if (!process.waitForExit(kHelperTerminateGrace)) {
                // It ignored the request: stop it for good rather than leave it running.
                process.kill();
                (void)process.waitForExit(std::chrono::seconds(2));
            }
            return std::unexpected(VideoError::cancelled());
        }
        if (process.waitForExit(kHelperPollInterval))
            break;
        const qint64 seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime).count();
        if (seconds > 0 && seconds != lastReportedSecond) {
            report(progress, L(QStringLiteral("parse.step.waitingSeconds")).arg(seconds));
            lastReportedSecond = seconds;
        }
    }
    if (cancelled(cancellation))
        return std::unexpected(VideoError::cancelled());

    report(progress, L(QStringLiteral("parse.step.helperReturned")));
    const platform::ProcessExitStatus status = process.exitStatus();
    if (!status.succeeded()) {
        if (invocation.addressSpaceLimitBytes > 0 && reportsFailedAllocation(errorOutput)) {
            platform::logLine(QStringLiteral("[Tarvio] tarvio_helper 超出内存上限 %1 MiB，已被停止")
                                  .arg(invocation.addressSpaceLimitBytes / kMiB));
            return std::unexpected(VideoError::parse(
                QStringLiteral("tarvio_helper 解析失败: 解析引擎超出内存上限（%1 MiB），已被停止")
                    .arg(invocation.addressSpaceLimitBytes / kMiB)));
        }
        QString detail = errorOutput.trimmed();
        if (detail.isEmpty()) {
            detail = status.kind == platform::ProcessExitStatus::Kind::Signaled
                         ? QStringLiteral("signal=%1").arg(status.signal)
                         : QStringLiteral("exit=%1").arg(status.exitCode);
            return std::unexpected(VideoError::parse(QStringLiteral("tarvio_helper 解析失败: ") + detail));
        }
        return std::unexpected(VideoError::parse(QStringLiteral("tarvio_helper 解析失败: ") + detail,
                                                 ExtractorFailureCodes::fromErrorOutput(detail)));
    }

    auto output = readOutput(target.fd);
    if (!output)
        return std::unexpected(output.error());

    report(progress, L(QStringLiteral("parse.step.readHelperJSON")));
    // The text of a long collection runs to tens of megabytes: the answer keeps it, not a copy.
    std::expected<YTDLPAnswer, QString> answer = YTDLPAnswer::read(std::move(*output));
    if (!answer && !answer.error().isEmpty())
        return std::unexpected(VideoError::parse(QStringLiteral("tarvio_helper JSON 输出无法读取: ") + answer.error()));
    if (!answer)
        return std::unexpected(VideoError::parse(QStringLiteral("tarvio_helper dump-json 解析失败")));
    if (auto tooLarge = exceedsDocumentBounds(*answer))
        return std::unexpected(*tooLarge);
    return std::move(*answer);
}

} // namespace tarvio::YTDLPJSONBridge
