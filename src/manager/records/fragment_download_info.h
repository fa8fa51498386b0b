#pragma once

#include "sites/dash_fragment.h"
#include "sites/video_stream_format.h"
#include "storage/download_request_profile.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace tarvio {

// Where the fragments of one HLS or DASH stream come from, so that a fragment download can be
// planned again after a restart.
struct FragmentDownloadInfo {
    StreamingProtocol streamingProtocol = StreamingProtocol::progressive;
    // A DASH representation's segments, in play order.
    std::optional<QList<DashFragment>> dashFragments;
    // What relative fragment paths resolve against.
    std::optional<QString> dashFragmentBaseUrl;
    std::optional<QString> hlsMediaPlaylistUrl;
    std::optional<DownloadRequestProfile> requestProfile;
    bool isLive = false;
    // The representation within the DASH manifest: what the parse chose (the extractor's
    // format id) until the manifest has been read at the start of the download, then the
    // manifest's own Representation id.
    std::optional<QString> dashRepresentationId;
    // The DASH manifest the stream comes from; a live recording fetches it again and again.
    std::optional<QString> dashManifestUrl;
    // Seconds between two fetches of a live manifest.
    std::optional<double> liveRefreshInterval;
    friend bool operator==(const FragmentDownloadInfo &, const FragmentDownloadInfo &) = default;
};

// The stream record of `format` (its protocol, fragments, base URL, playlist or manifest URL),
// fetched with `requestProfile`. A DASH stream read from a manifest names its format id as the
// representation.
FragmentDownloadInfo makeFragmentDownloadInfo(const VideoStreamFormat &format,
                                              const std::optional<DownloadRequestProfile> &requestProfile,
                                              bool isLive);

// JSON members equal the field names; absent optionals are left out.
QJsonObject toJson(const FragmentDownloadInfo &info);
// Required: "streamingProtocol" (one of the raw texts) and "isLive". Nothing when either is
// missing, null or of the wrong type, or a present optional member (a fragment, the profile)
// does not decode. Unknown members are ignored.
std::optional<FragmentDownloadInfo> fragmentDownloadInfoFromJson(const QJsonObject &json);

// The column `fragment_json`: one object with the members "video" and "audio", each optional.
struct FragmentDownloadSources {
    std::optional<FragmentDownloadInfo> video;
    std::optional<FragmentDownloadInfo> audio;
    friend bool operator==(const FragmentDownloadSources &, const FragmentDownloadSources &) = default;
};

QJsonObject toJson(const FragmentDownloadSources &sources);
// Nothing when either entry is present but unreadable: one bad entry makes both unusable.
std::optional<FragmentDownloadSources> fragmentDownloadSourcesFromJson(const QJsonObject &json);

// The column text; nothing (NULL) when neither stream has a record.
std::optional<QString> fragmentJsonText(const FragmentDownloadSources &sources);
// Nothing for NULL, text that is not a JSON object, or an unreadable entry.
std::optional<FragmentDownloadSources> fragmentDownloadSourcesFromJsonText(const std::optional<QString> &text);

} // namespace tarvio
