/*
 * Harvests cookies from the extractor's JSON document and hands them to the site's cookie store.
 * Each entry of "formats" yields at most one cookie text, which is parsed into name and value
 * pairs and folded into one map for the whole document. The store is then called once with that
 * map, so a cookie repeated across formats costs a single merge.
 */
#include "extractor/ytdlp_session_cookies.h"

#include "extractor/extractor_value_rules.h"
#include "platform/log.h"

#include <QSet>

namespace tarvio::YTDLPJSONBridge {
namespace {

// Expects a name already in lower case, since the set lookup is case-sensitive;
// parseSetCookieString lowers it first.
bool isCookieAttribute(const QString &lowerName) {
    static const QSet<QString> attributes{
        QStringLiteral("domain"),  QStringLiteral("path"),     QStringLiteral("secure"),
        QStringLiteral("httponly"), QStringLiteral("expires"), QStringLiteral("max-age"),
        QStringLiteral("samesite"), QStringLiteral("priority"), QStringLiteral("partitioned"),
    };
    return attributes.contains(lowerName);
}

QString trimBlanksAndTabs(const QString &text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(text[start]))
        ++start;
    while (end > start && blank(text[end - 1]))
        --end;
    return text.mid(start, end - start);
}

QString stripQuotes(QString value) {
    qsizetype start = 0;
    qsizetype end = value.size();
    while (start < end && value[start] == QLatin1Char('"'))
        ++start;
    // The bound on start keeps a value made only of quotes from being cut twice: for "" the first
    // loop already reaches the end, and the result is empty.
    while (end > start && value[end - 1] == QLatin1Char('"'))
        --end;
    return value.mid(start, end - start);
}

// The cookie text of one format: its "cookies" member, else the Cookie request header the
// extractor attached to it.
std::optional<QString> formatCookieText(const QJsonObject &format) {
    const QJsonValue member = format.value(QLatin1String("cookies"));
    // A JSON null counts as absent and falls through to the headers, but a member of another type,
    // such as an array, ends the search with no text.
    if (!member.isUndefined() && !member.isNull())
        return member.isString() || member.isDouble() ? stringValue(member) : std::nullopt;
    const QJsonObject headers = objectValue(format.value(QLatin1String("http_headers")));
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (it.key().compare(QLatin1String("Cookie"), Qt::CaseInsensitive) == 0 && it.value().isString())
            return it.value().toString();
    }
    return std::nullopt;
}

} // namespace

CookieMap parseSetCookieString(const QString &text) {
    CookieMap cookies;
    for (const QString &rawPiece : text.split(QStringLiteral("; "))) {
        const QString piece = trimBlanksAndTabs(rawPiece);
        const qsizetype equals = piece.indexOf(QLatin1Char('='));
        if (piece.isEmpty() || equals < 0)
            continue;
        const QString name = piece.left(equals);
        if (isCookieAttribute(name.toLower()))
            continue;
        // Only the first "=" separates name from value, so sid="a=b"; Path=/ gives sid the value
        // a=b and drops Path.
        cookies.insert(name, stripQuotes(piece.mid(equals + 1)));
    }
    return cookies;
}

void persistSessionCookies(CookieManager &store, const QString &siteName, const QJsonObject &info) {
    CookieMap collected;
    for (const QJsonObject &format : objectList(info.value(QLatin1String("formats")))) {
        const std::optional<QString> text = formatCookieText(format);
        if (!text || text->isEmpty())
            continue;
        const CookieMap parsed = parseSetCookieString(*text);
        // Inserting pair by pair overwrites names seen in earlier formats while keeping the rest.
        for (auto it = parsed.cbegin(); it != parsed.cend(); ++it)
            collected.insert(it.key(), it.value());
    }
    if (collected.isEmpty())
        return;
    const CookieManager::MergeOutcome outcome = store.mergeCookies(collected, siteName);
    if (!outcome.changed)
        return;
    // The first number counts all distinct names collected, including those the store already had.
    platform::logLine(QStringLiteral("[Tarvio] 已保存 %1 个 tarvio_helper 会话 cookie → %2 (新增 %3)")
                          .arg(collected.size())
                          .arg(siteName)
                          .arg(outcome.added));
}

} // namespace tarvio::YTDLPJSONBridge
