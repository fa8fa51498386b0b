/*
 * Turns a video id into a list of marked stretches with one blocking HTTP request. fetchSegments
 * checks its input, builds the address with skipSegmentsUrl, sends the request through the shared
 * post-processing session and hands a 2xx body to parseSegments. Failures come back as values, and
 * their kind tells at which of these stages the work ended. parseSegments uses no client state, so
 * it also works on a body obtained elsewhere.
 */
#include "postprocess/sponsor_block_client.h"

#include "platform/log.h"
#include "postprocess/post_process_session.h"
#include "storage/synchronous_data.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace tarvio {
namespace {

// The total limit bounds a transfer that keeps delivering small pieces, because the idle limit
// only ends one that falls silent.
constexpr int kConnectTimeoutMs = 10'000;
constexpr int kIdleTimeoutMs = 20'000;
constexpr int kTotalTimeoutMs = 30'000;

// The JSON writer does the quoting and escaping: sponsor and intro give ["sponsor","intro"]
// without spaces, and an empty list gives [].
QString jsonArrayText(const QStringList &values) {
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(values)).toJson(QJsonDocument::Compact));
}

} // namespace

QString SponsorBlockFetchError::description() const {
    switch (kind) {
    case Kind::invalidRequest:
        return QStringLiteral("SponsorBlock 请求无效: ") + message;
    case Kind::network:
        return QStringLiteral("SponsorBlock 请求失败: ") + message;
    case Kind::http:
        return QStringLiteral("SponsorBlock 返回 HTTP %1").arg(status);
    case Kind::invalidAnswer:
        return QStringLiteral("SponsorBlock 返回内容无法解析: ") + message;
    }
    // Each named kind returns inside the switch, so only a value outside the enumeration gets
    // here.
    return message;
}

QUrl SponsorBlockClient::defaultApiBaseUrl() {
    return QUrl(QStringLiteral("https://sponsor.ajay.app"));
}

QStringList SponsorBlockClient::defaultCategories() {
    return {QStringLiteral("sponsor"), QStringLiteral("selfpromo"), QStringLiteral("interaction"),
            QStringLiteral("intro"),   QStringLiteral("outro"),     QStringLiteral("preview"),
            QStringLiteral("music_offtopic"), QStringLiteral("filler")};
}

SponsorBlockClient::SponsorBlockClient(ProxyConfig proxy, QUrl apiBaseUrl)
    : m_proxy(std::move(proxy)), m_apiBaseUrl(std::move(apiBaseUrl)) {}

QUrl SponsorBlockClient::skipSegmentsUrl(const QString &videoId, const QStringList &categories) const {
    QUrl url = m_apiBaseUrl;
    QString path = url.path();
    // Trailing slashes go first so that the join has exactly one: a base path of "/sb/" gives
    // "/sb/api/skipSegments", and an empty one gives "/api/skipSegments".
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/api/skipSegments"));
    // Encodes everything but unreserved characters, so an '&' or '=' inside a video id cannot
    // start another parameter. The list ["skip"] becomes %5B%22skip%22%5D. The query is then set
    // in strict mode because it is already encoded.
    const auto encoded = [](const QString &value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); };
    url.setQuery(QStringLiteral("videoID=") + encoded(videoId) + QStringLiteral("&categories=") +
                     encoded(jsonArrayText(categories)) + QStringLiteral("&actionTypes=") +
                     encoded(jsonArrayText({QStringLiteral("skip")})),
                 QUrl::StrictMode);
    return url;
}

SponsorBlockSegmentsResult SponsorBlockClient::fetchSegments(const QString &videoId, const QStringList &categories,
                                                             const platform::CancellationToken *cancel) const {
    const QString scheme = m_apiBaseUrl.scheme();
    if (videoId.trimmed().isEmpty())
        return std::unexpected(SponsorBlockFetchError{SponsorBlockFetchError::Kind::invalidRequest, 0,
                                                      QStringLiteral("no video id")});
    // Both input checks come before the request is built, so an unusable address is reported as
    // invalidRequest and causes no network traffic.
    if (!m_apiBaseUrl.isValid() || m_apiBaseUrl.host().isEmpty() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return std::unexpected(SponsorBlockFetchError{SponsorBlockFetchError::Kind::invalidRequest, 0,
                                                      QStringLiteral("unusable service address")});

    platform::HttpRequest request;
    request.url = skipSegmentsUrl(videoId, categories);
    platform::setHeader(request.headers, "Accept", "application/json");
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.idleTimeoutMs = kIdleTimeoutMs;
    request.totalTimeoutMs = kTotalTimeoutMs;
    m_proxy.apply(request);

    const SynchronousResult answer =
        synchronousData(DownloadPostprocessPipeline::sharedSession(), request, kMaxAnswerBytes, cancel);
    // An error here means that no usable answer arrived. An answer with an HTTP error status still
    // counts as a value and is sorted out below.
    if (!answer) {
        platform::logLine(QStringLiteral("[Tarvio] SponsorBlock 请求失败: %1").arg(answer.error().description()));
        return std::unexpected(SponsorBlockFetchError{SponsorBlockFetchError::Kind::network, answer.error().status,
                                                      answer.error().description()});
    }
    // This must come before requireSuccess, which would turn the 404 of a video without segments
    // into an http error.
    if (answer->status == 404) {
        platform::logLine(QStringLiteral("[Tarvio] SponsorBlock: %1 无片段").arg(videoId));
        return QList<SponsorBlockSegment>{};
    }
    const SynchronousResult success = requireSuccess(answer);
    if (!success) {
        platform::logLine(QStringLiteral("[Tarvio] SponsorBlock 返回 HTTP %1").arg(answer->status));
        return std::unexpected(SponsorBlockFetchError{SponsorBlockFetchError::Kind::http, answer->status,
                                                      success.error().description()});
    }
    SponsorBlockSegmentsResult segments = parseSegments(success->body);
    if (segments)
        platform::logLine(QStringLiteral("[Tarvio] SponsorBlock: %1 有 %2 个片段").arg(videoId).arg(segments->size()));
    return segments;
}

SponsorBlockSegmentsResult SponsorBlockClient::parseSegments(const QByteArray &body) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    // Text that is not JSON reports the parser's own message; valid JSON of another shape, such as
    // {}, has no parse error and reports "not a list".
    if (parseError.error != QJsonParseError::NoError || !document.isArray())
        return std::unexpected(SponsorBlockFetchError{
            SponsorBlockFetchError::Kind::invalidAnswer, 0,
            parseError.error != QJsonParseError::NoError ? parseError.errorString() : QStringLiteral("not a list")});
    QList<SponsorBlockSegment> segments;
    for (const QJsonValue &value : document.array()) {
        // A value that is not an object converts to an empty one, whose "segment" is then an empty
        // array, so the size test below drops it without a type check of its own.
        const QJsonObject entry = value.toObject();
        const QJsonArray times = entry.value(QStringLiteral("segment")).toArray();
        // A bad entry is passed over and the rest of the list still counts. Whole and fractional
        // numbers both pass, so [12, 30.5] is accepted while ["12", 30] is not.
        if (times.size() != 2 || !times.at(0).isDouble() || !times.at(1).isDouble())
            continue;
        SponsorBlockSegment segment;
        segment.startTime = times.at(0).toDouble();
        segment.endTime = times.at(1).toDouble();
        // Equal times pass, and so does a negative start; usableSponsorBlockSegments later raises
        // such a start to 0.
        if (!std::isfinite(segment.startTime) || !std::isfinite(segment.endTime) ||
            segment.endTime < segment.startTime)
            continue;
        // Text fields that are missing or not strings do not drop the entry: category and UUID
        // become empty, and the action type falls back to "skip".
        segment.category = entry.value(QStringLiteral("category")).toString();
        segment.uuid = entry.value(QStringLiteral("UUID")).toString();
        segment.actionType = entry.value(QStringLiteral("actionType")).toString(QStringLiteral("skip"));
        segments.append(segment);
    }
    return segments;
}

} // namespace tarvio
