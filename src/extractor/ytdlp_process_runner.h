#pragma once

#include "extractor/ytdlp_answer.h"
#include "extractor/ytdlp_helper_discovery.h"
#include "sites/parse_cancellation_token.h"
#include "sites/video_error.h"
#include "storage/download_parse_policy.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <expected>
#include <functional>
#include <optional>

// One run of the extractor: the program's standard output goes to a private temporary file
// that is read once after the exit, its error output is turned into short progress texts while
// it runs, and a cancelled parse terminates it.
namespace tarvio::YTDLPJSONBridge {

// Receives one progress text; called on the parse's worker thread.
using ProgressCallback = std::function<void(const QString &text)>;

// The temporary file that takes the extractor's standard output: created empty with mode 0600
// and O_EXCL in the given folder, named "tarvio-<UUID>.<label>", and held open (`fd`) for
// reading the result back.
struct ProcessOutputTarget {
    QString path;
    int fd = -1;
};

// Creates the target in `folder`; fails with VideoError::parse "创建 tarvio_helper <label> 临时文件失败"
// (the system's reason goes to the log).
[[nodiscard]] std::expected<ProcessOutputTarget, VideoError> makeTemporaryProcessOutputTarget(const QString &label,
                                                                                            const QString &folder);
// Closes the descriptor (errors ignored).
void closeProcessOutputTarget(ProcessOutputTarget &target);
// Closes the descriptor and deletes the file (errors ignored).
void cleanupProcessOutputTarget(ProcessOutputTarget &target);

// One error-output line cleaned for display: trimmed, terminal colour sequences removed,
// "[debug]"/"DEBUG:" lines emptied, "WARNING:"/"ERROR:" lines kept as they are, and otherwise
// the first bracketed tag ("[youtube] ") removed.
QString normalizedHelperProgressLine(const QString &line);

// The short progress text for one error-output line, or nothing when the line says nothing the
// user needs to see. `browserCookieSource` is the browser key of the current attempt.
std::optional<QString> friendlyHelperProgressMessage(const QString &line, const QString &siteName,
                                                     const std::optional<QString> &browserCookieSource);

// One attempt of a parse, as the invocation prepared it.
struct HelperInvocation {
    ResolvedProgram helper;
    QString siteName;
    // The page URL (already the last of `invocationArguments`).
    QString url;
    // Logged only: how many stored cookies were exported, the exported file, the browser key.
    int cookieCount = 0;
    std::optional<QString> cookieFilePath;
    std::optional<QString> browserCookieSource;
    // Every argument after the executable.
    QStringList invocationArguments;
    // Only its cookie policy is used, for the log.
    std::optional<DownloadParsePolicy> parsePolicy;
    // Where the output file is made (the user's temporary folder).
    QString outputFolder;
    // The most address space the program (and whatever it starts) may take, in bytes; 0: no
    // bound. A document that makes the extractor grow without end (a manifest that expands into
    // billions of segments) then ends in a failed allocation instead of taking the machine's
    // memory.
    qint64 addressSpaceLimitBytes = 0;
};

// What is read from the extractor into this process: its output up to this many bytes, and a
// document of no more formats (all "formats" lists together, playlist entries included) and no
// more fragments (all "fragments" lists together) than these.
inline constexpr qint64 kMaxHelperOutputBytes = qint64(64) << 20;
inline constexpr qint64 kMaxHelperFormats = 10'000;
inline constexpr qint64 kMaxHelperFragments = 500'000;

// How often the run looks at the cancellation token and reports the waiting time.
inline constexpr std::chrono::milliseconds kHelperPollInterval{250};
// How long a cancelled program gets to end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kHelperTerminateGrace{2000};

// Runs the extractor once and returns the top-level JSON object it printed. Arguments that
// carry a secret (the values of --username, --password, --add-header and the like, a --proxy
// address with a user name, a URL with a user name or password) are not put on its command
// line, which every user can read: they go, in order, to a private (0600) file in
// `invocation.outputFolder` that the extractor reads through "--config-locations <file>"
// (appended last) and that is deleted with the output file. The child inherits
// the environment and working folder; its stdin is /dev/null. There is no overall time limit:
// the run ends when the program exits or `cancellation` (may be null) is cancelled. The token is
// checked before the start, every kHelperPollInterval while it runs and after the exit; a
// cancelled run sends
// SIGTERM, waits up to kHelperTerminateGrace, then kills the program, and returns
// VideoError::cancelled(). The temporary output file is deleted on every path.
// Failures (VideoError::parse): "启动 tarvio_helper 解析引擎失败: <reason>";
// "tarvio_helper 解析失败: 解析引擎超出内存上限（<n> MiB），已被停止" for a program that ran out
// of the address space `invocation.addressSpaceLimitBytes` allows (it reported a failed
// allocation: Python's MemoryError, "Cannot allocate memory", std::bad_alloc);
// "tarvio_helper 解析失败: <trimmed error output>" (or "exit=<status>" / "signal=<n>" without
// error output) for any other unsuccessful exit; "tarvio_helper JSON 输出无法读取: <reader
// message>" for output that is no JSON (empty output included); "tarvio_helper dump-json 解析失败"
// for JSON whose top level is not an object. Beyond the bounds above, the strings
// "error.extractorOutputTooLarge", "error.extractorTooManyFormats" and
// "error.extractorTooManyFragments" with the bound, read before anything is built from it.
// Only the failure with error output has a code, read from that output
// (ExtractorFailureCodes::fromErrorOutput); the temporary files' failures are file failures;
// the others have none.
[[nodiscard]] std::expected<YTDLPAnswer, VideoError> runHelperForInfo(const HelperInvocation &invocation,
                                                                      const ParseCancellationToken *cancellation,
                                                                      const ProgressCallback &progress);

} // namespace tarvio::YTDLPJSONBridge
