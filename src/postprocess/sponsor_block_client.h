#pragma once

#include "sites/parsed_video_info.h"
#include "storage/proxy_config.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <expected>

namespace tarvio {

namespace platform {
class CancellationToken;
}

// Why no segment list came back from the SponsorBlock service.
struct SponsorBlockFetchError {
    enum class Kind {
        invalidRequest,  // no video id, or a base URL that is not http(s)
        network,         // the transfer failed (cancelled, timed out, refused as too large ...)
        http,            // an answer outside 2xx other than 404
        invalidAnswer,   // a 2xx answer that is not a JSON array
    };
    Kind kind = Kind::network;
    int status = 0;
    QString message;

    [[nodiscard]] QString description() const;
    friend bool operator==(const SponsorBlockFetchError &, const SponsorBlockFetchError &) = default;
};

using SponsorBlockSegmentsResult = std::expected<QList<SponsorBlockSegment>, SponsorBlockFetchError>;

// Asks the SponsorBlock service which stretches of a video its users marked (sponsor reads,
// intros ...), so that post-processing can mark or cut them. The proxy settings and the service
// address are given at construction (tests point it at a local server). Stateless apart from
// those; requests go through the post-processing HTTP session with the proxy as the settings
// stand at each request, so one client may be used from several threads at once. Blocking.
class SponsorBlockClient {
public:
    // The largest answer that is read.
    static constexpr qint64 kMaxAnswerBytes = 2 * 1024 * 1024;

    // "https://sponsor.ajay.app", the public service.
    [[nodiscard]] static QUrl defaultApiBaseUrl();
    // Every category of skippable content: sponsor, selfpromo, interaction, intro, outro,
    // preview, music_offtopic, filler.
    [[nodiscard]] static QStringList defaultCategories();

    explicit SponsorBlockClient(ProxyConfig proxy, QUrl apiBaseUrl = defaultApiBaseUrl());

    [[nodiscard]] const QUrl &apiBaseUrl() const { return m_apiBaseUrl; }

    // <base>/api/skipSegments?videoID=<id>&categories=[...]&actionTypes=["skip"], the base's own
    // path kept in front; the values are JSON arrays, percent-encoded as query values.
    [[nodiscard]] QUrl skipSegmentsUrl(const QString &videoId, const QStringList &categories) const;

    // The skip segments of a video in the service's order. The service answers 404 for a video
    // without segments: that is an empty list, not an error. Entries that are not objects, lack
    // a two-number "segment", or whose times are not finite or run backwards are dropped.
    // Blocks for one request (10 s to connect, 20 s without data, 30 s in all); cancelling
    // `cancel` ends it early with a network error.
    [[nodiscard]] SponsorBlockSegmentsResult fetchSegments(const QString &videoId,
                                                           const QStringList &categories = defaultCategories(),
                                                           const platform::CancellationToken *cancel = nullptr) const;

    // The segment list of one answer body (see fetchSegments); invalidAnswer when the body is
    // not a JSON array.
    [[nodiscard]] static SponsorBlockSegmentsResult parseSegments(const QByteArray &body);

private:
    ProxyConfig m_proxy;
    QUrl m_apiBaseUrl;
};

} // namespace tarvio
