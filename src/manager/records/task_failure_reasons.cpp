/*
 * Builds each failure reason from a string-table key, with the values that fill it or a line of
 * technical detail. Error texts are shortened by detailLine first; where nothing is left of one,
 * refreshFailed and postProcessing choose a key that needs no detail.
 */
#include "manager/records/task_failure_reasons.h"

#include "storage/user_facing_error_message.h"

namespace tarvio::TaskFailureReasons {
namespace {

constexpr qsizetype kDetailLength = 300;

} // namespace

QString detailLine(const QString &text) {
    // The first trim keeps leading blank lines from yielding an empty line, the second drops what
    // the cut leaves at its end: "\n a \r\nb" gives "a".
    QString line = text.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    // The ellipsis counts towards the limit: 301 characters become 299 and the ellipsis, 300 in
    // all.
    if (line.size() > kDetailLength)
        line = line.left(kDetailLength - 1) + QChar(0x2026);
    return line;
}

TaskFailureReason refreshFailed(const SiteParseError &error) {
    const VideoError *failure = videoError(error);
    const QString line = failure ? detailLine(failure->message) : QString();
    // Also catches a null `failure`, whose line is empty, so the dereferences below need no check
    // of their own. A network error with a blank message ends here too.
    if (line.isEmpty())
        return {QStringLiteral("failure.noFreshLink"), {}};
    if (failure->kind == VideoError::Kind::network)
        return {QStringLiteral("failure.network"), {}, line};
    // The kind of trouble the extractor's answer was read as, where it failed.
    return {UserFacingErrorMessage::key(failure->code).value_or(QStringLiteral("failure.refreshParse")), {}, line};
}

TaskFailureReason subtitleTrackGone() { return {QStringLiteral("failure.subtitleTrackGone"), {}}; }

TaskFailureReason downloadFolder(const QString &folder, const QString &cause) {
    return {QStringLiteral("failure.downloadFolder"), {folder, detailLine(cause)}};
}

TaskFailureReason postProcessing(const QString &detail) {
    const QString line = detailLine(detail);
    if (line.isEmpty())
        return {QStringLiteral("error.user.postprocess"), {}};
    return {QStringLiteral("failure.postProcessing"), {}, line};
}

TaskFailureReason emptyFile(const QString &fileName) { return {QStringLiteral("failure.emptyFile"), {fileName}}; }

TaskFailureReason notMedia(const QString &fileName) { return {QStringLiteral("failure.notMedia"), {fileName}}; }

} // namespace tarvio::TaskFailureReasons
