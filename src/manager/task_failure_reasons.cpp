/*
 * Maps failures to string-table keys and the values that fill them: engine failures by code, free
 * text by its error class, the rest by fixed keys. Detail text passes through shortDetail first,
 * and where an engine or post-processing detail comes out empty, a key without values is used
 * instead.
 */
#include "manager/task_failure_reasons.h"

#include "storage/user_facing_error_message.h"

namespace tarvio::TaskFailureReasons {
namespace {

constexpr qsizetype kDetailLength = 300;

// One line of at most a few hundred characters: the row and the detail view show it whole.
QString shortDetail(const QString &text) {
    // The first trim drops leading blank lines, so "\n\nTimeout\r\nmore" gives "Timeout" and not
    // an empty line; the second removes the carriage return left at the end.
    QString line = text.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    // The ellipsis counts towards the limit: 301 characters become 299 plus the ellipsis, while
    // exactly 300 stay whole.
    if (line.size() > kDetailLength)
        line = line.left(kDetailLength - 1) + QChar(0x2026);
    return line;
}

const char *keyOf(EngineFailure::Code code) {
    using Code = EngineFailure::Code;
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // new code that has no key here.
    switch (code) {
    case Code::network: return "failure.network";
    case Code::httpStatus: return "failure.httpStatus";
    case Code::incomplete: return "failure.incomplete";
    case Code::throttled: return "error.throttled";
    case Code::sizeChanged: return "failure.sizeChanged";
    case Code::fileSystem: return "failure.fileSystem";
    case Code::invalidInput: return "failure.invalidInput";
    case Code::badMedia: return "failure.badMedia";
    case Code::toolMissing: return "failure.toolMissing";
    case Code::toolFailed: return "failure.toolFailed";
    case Code::daemon: return "failure.daemon";
    case Code::daemonPortTaken: return "failure.daemonPortTaken";
    case Code::rpc: return "failure.rpc";
    case Code::torrent: return "failure.torrent";
    case Code::unsupportedPlan: return "failure.unsupportedPlan";
    }
    return "error.user.downloadGeneric";
}

} // namespace

TaskFailureReason fromEngine(const EngineFailure &failure) {
    const QString detail = shortDetail(failure.message);
    // Throttling is tested before the empty detail, so it keeps its own key with or without a
    // message, and the message is dropped.
    if (failure.code == EngineFailure::Code::throttled)
        return {QString::fromLatin1(keyOf(failure.code)), {}};
    if (detail.isEmpty())
        return {QStringLiteral("error.user.downloadGeneric"), {}};
    return {QString::fromLatin1(keyOf(failure.code)), {detail}};
}

TaskFailureReason fromText(const QString &rawText) {
    return {UserFacingErrorMessage::errorClassKey(rawText).value_or(QStringLiteral("error.user.downloadGeneric")), {}};
}

TaskFailureReason downloadFolder(const QString &folder, const QString &cause) {
    // An empty cause still fills the second place, so the folder stays the first value.
    return {QStringLiteral("failure.downloadFolder"), {folder, shortDetail(cause)}};
}

TaskFailureReason postProcessing(const QString &detail) {
    const QString line = shortDetail(detail);
    if (line.isEmpty())
        return {QStringLiteral("error.user.postprocess"), {}};
    return {QStringLiteral("failure.postProcessing"), {line}};
}

TaskFailureReason emptyFile(const QString &fileName) { return {QStringLiteral("failure.emptyFile"), {fileName}}; }

TaskFailureReason notMedia(const QString &fileName) { return {QStringLiteral("failure.notMedia"), {fileName}}; }

} // namespace tarvio::TaskFailureReasons
