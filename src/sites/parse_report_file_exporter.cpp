/*
 * Builds a proposed file name from a site name and a video id by reducing each to dash-separated
 * words and joining what remains with a fixed ending. That ending is never empty, so neither is
 * the name.
 */
#include "sites/parse_report_file_exporter.h"

#include <QStringList>

namespace tarvio::ParseReportFileExporter {
namespace {

bool isAlphanumeric(char32_t scalar) {
    switch (QChar::category(scalar)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

// Works on whole code points, so a letter stored as a surrogate pair is classified as one
// character. "My  Site!" lowercased becomes "my-site-" in the loop, and then "my-site" once the
// outer dashes are trimmed.
QString sanitize(const QString &text, bool lowercased) {
    const QString source = lowercased ? text.toLower() : text;
    QString result;
    bool inRun = false;
    for (const char32_t scalar : source.toUcs4()) {
        if (isAlphanumeric(scalar)) {
            result.append(QString::fromUcs4(&scalar, 1));
            inRun = false;
        } else if (!inRun) {
            result.append(QLatin1Char('-'));
            inRun = true;
        }
    }
    while (result.startsWith(QLatin1Char('-')))
        result.remove(0, 1);
    while (result.endsWith(QLatin1Char('-')))
        result.chop(1);
    return result;
}

} // namespace

QString defaultBaseName(const QString &siteName, const QString &videoId) {
    QStringList parts;
    // Only the site name is lowercased; ids that differ just in case stay distinct.
    for (const QString &part : {sanitize(siteName, true), sanitize(videoId, false), QStringLiteral("parse-report")}) {
        if (!part.isEmpty())
            parts.append(part);
    }
    return parts.join(QLatin1Char('-'));
}

} // namespace tarvio::ParseReportFileExporter
