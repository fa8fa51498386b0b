/*
 * Builds the record of where a stream's fragments come from and carries it to and from JSON text.
 * makeFragmentDownloadInfo fills a record from a parsed format; the toJson overloads and their
 * FromJson counterparts then nest, fragments inside a stream record and stream records inside the
 * video and audio pair. Reading is strict at each level: a part that does not decode makes the
 * whole enclosing record unreadable. Member names are spelled out separately in the writer and the
 * reader, so a change to one needs the same change in the other.
 */
#include "manager/records/fragment_download_info.h"

#include "storage/json_object_reader.h"

#include <QJsonArray>

#include <cmath>

namespace tarvio {
namespace {

// All or nothing: one element that is not an object or does not decode rejects the list, because a
// skipped segment would leave a gap in the stream. An empty array is accepted and gives an empty
// list, which is not the same as no list.
std::optional<QList<DashFragment>> dashFragmentsFromJson(const QJsonValue &value) {
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray array = value.toArray();
    QList<DashFragment> fragments;
    fragments.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            return std::nullopt;
        auto fragment = dashFragmentFromJson(element.toObject());
        if (!fragment)
            return std::nullopt;
        fragments.append(*std::move(fragment));
    }
    return fragments;
}

// Accepts only finite numbers above zero, so 5 gives 5.0, while 0, -1 and the text "5" give
// nothing. A refresh interval of zero or less would leave no wait between two fetches.
std::optional<double> positiveSeconds(const QJsonValue &value) {
    if (!value.isDouble() || !std::isfinite(value.toDouble()) || !(value.toDouble() > 0))
        return std::nullopt;
    return value.toDouble();
}

} // namespace

FragmentDownloadInfo makeFragmentDownloadInfo(const VideoStreamFormat &format,
                                              const std::optional<DownloadRequestProfile> &requestProfile,
                                              bool isLive) {
    // The refresh interval is not set here, since the format is not asked for one; it stays empty
    // until other code fills it in.
    FragmentDownloadInfo info;
    info.streamingProtocol = format.streamingProtocol;
    info.dashFragments = format.dashFragments;
    info.dashFragmentBaseUrl = format.dashFragmentBaseUrl;
    info.hlsMediaPlaylistUrl = format.hlsMediaPlaylistUrl;
    info.requestProfile = requestProfile;
    info.isLive = isLive;
    info.dashManifestUrl = format.dashManifestUrl;
    // The format id names a representation only in relation to a manifest. Without a manifest URL,
    // or with an empty id, the field stays absent rather than holding a name that matches nothing.
    if (format.dashManifestUrl && !format.id.isEmpty())
        info.dashRepresentationId = format.id;
    return info;
}

QJsonObject toJson(const FragmentDownloadInfo &info) {
    QJsonObject object{
        {QStringLiteral("streamingProtocol"), toJson(info.streamingProtocol)},
        {QStringLiteral("isLive"), info.isLive},
    };
    // Tests for presence, not for content: an empty list is written as [] and an absent one is
    // left out, so both come back as they were.
    if (info.dashFragments) {
        QJsonArray fragments;
        for (const auto &fragment : *info.dashFragments)
            fragments.append(toJson(fragment));
        object.insert(QStringLiteral("dashFragments"), fragments);
    }
    if (info.dashFragmentBaseUrl)
        object.insert(QStringLiteral("dashFragmentBaseUrl"), *info.dashFragmentBaseUrl);
    if (info.hlsMediaPlaylistUrl)
        object.insert(QStringLiteral("hlsMediaPlaylistUrl"), *info.hlsMediaPlaylistUrl);
    if (info.requestProfile)
        object.insert(QStringLiteral("requestProfile"), toJson(*info.requestProfile));
    if (info.dashRepresentationId)
        object.insert(QStringLiteral("dashRepresentationId"), *info.dashRepresentationId);
    if (info.dashManifestUrl)
        object.insert(QStringLiteral("dashManifestUrl"), *info.dashManifestUrl);
    if (info.liveRefreshInterval)
        object.insert(QStringLiteral("liveRefreshInterval"), *info.liveRefreshInterval);
    return object;
}

std::optional<FragmentDownloadInfo> fragmentDownloadInfoFromJson(const QJsonObject &json) {
    // The reader remembers failures while the fields are filled, so one check at the end covers
    // all of them. Until that check passes, info may hold defaults in place of bad members and
    // must not be used.
    JsonObjectReader r(json);
    FragmentDownloadInfo info;
    info.streamingProtocol = r.requiredValue(QStringLiteral("streamingProtocol"), &streamingProtocolFromJson);
    info.dashFragments = r.optionalValue(QStringLiteral("dashFragments"), &dashFragmentsFromJson);
    info.dashFragmentBaseUrl = r.optionalString(QStringLiteral("dashFragmentBaseUrl"));
    info.hlsMediaPlaylistUrl = r.optionalString(QStringLiteral("hlsMediaPlaylistUrl"));
    info.requestProfile = r.optionalRecord(QStringLiteral("requestProfile"), &downloadRequestProfileFromJson);
    info.isLive = r.requiredBool(QStringLiteral("isLive"));
    info.dashRepresentationId = r.optionalString(QStringLiteral("dashRepresentationId"));
    info.dashManifestUrl = r.optionalString(QStringLiteral("dashManifestUrl"));
    info.liveRefreshInterval = r.optionalValue(QStringLiteral("liveRefreshInterval"), &positiveSeconds);
    if (!r.ok())
        return std::nullopt;
    return info;
}

QJsonObject toJson(const FragmentDownloadSources &sources) {
    QJsonObject object;
    if (sources.video)
        object.insert(QStringLiteral("video"), toJson(*sources.video));
    if (sources.audio)
        object.insert(QStringLiteral("audio"), toJson(*sources.audio));
    return object;
}

std::optional<FragmentDownloadSources> fragmentDownloadSourcesFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    FragmentDownloadSources sources;
    // Each entry is decoded by the single-stream reader above. An absent entry is fine, so an
    // empty object yields a pair with neither stream.
    sources.video = r.optionalRecord(QStringLiteral("video"), &fragmentDownloadInfoFromJson);
    sources.audio = r.optionalRecord(QStringLiteral("audio"), &fragmentDownloadInfoFromJson);
    if (!r.ok())
        return std::nullopt;
    return sources;
}

std::optional<QString> fragmentJsonText(const FragmentDownloadSources &sources) {
    // Checked first because toJson would otherwise produce an empty object, and the column would
    // hold text although there is nothing to restore.
    if (!sources.video && !sources.audio)
        return std::nullopt;
    return compactJsonText(toJson(sources));
}

std::optional<FragmentDownloadSources> fragmentDownloadSourcesFromJsonText(const std::optional<QString> &text) {
    return decodeJsonText(text, &fragmentDownloadSourcesFromJson);
}

} // namespace tarvio
