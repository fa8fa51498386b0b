#pragma once

#include "storage/download_request_profile.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>
#include <utility>
#include <variant>

namespace tarvio {

// The key in force for an encrypted HLS segment. Only the exact method "AES-128" means
// decryption; `mediaSequence` supplies the IV when `iv` is absent.
struct HLSDecryptInfo {
    QString method = QStringLiteral("NONE");
    std::optional<QString> keyUrl;
    std::optional<QByteArray> key;
    std::optional<QByteArray> iv;
    qint64 mediaSequence = 0;
    friend bool operator==(const HLSDecryptInfo &, const HLSDecryptInfo &) = default;
};

// One media fragment. `byteRange` is [start, end) of the resource at `url`.
struct FragmentRef {
    int index = 0;
    QString url;
    std::optional<std::pair<qint64, qint64>> byteRange;
    std::optional<double> duration;
    std::optional<HLSDecryptInfo> decryptInfo;
    std::optional<int> fragmentCount;
    // What names the segment in a live stream whatever its URL or list position: the HLS media
    // sequence number, or the DASH segment's time (with a timeline) or number. Absent for
    // initialisation sections and for fragments of unknown origin.
    std::optional<qint64> sequence;
    friend bool operator==(const FragmentRef &, const FragmentRef &) = default;
};

// Whether a fragment download keeps refreshing its playlist or manifest after the listed
// fragments, and how often (seconds).
struct LiveStreamDisabled {
    friend bool operator==(const LiveStreamDisabled &, const LiveStreamDisabled &) = default;
};
struct HlsLive {
    double refreshInterval = 5;
    friend bool operator==(const HlsLive &, const HlsLive &) = default;
};
struct DashLive {
    double refreshInterval = 5;
    friend bool operator==(const DashLive &, const DashLive &) = default;
};
using LiveStreamMode = std::variant<LiveStreamDisabled, HlsLive, DashLive>;

// An HLS or DASH download for the fragment engine: the fragments in playback order (indexes
// 0, 1, 2, ... without gaps), how to request them and where the result goes, and the streams
// recorded at the same time into outputs of their own.
struct FragmentPlan {
    QList<FragmentRef> fragments;
    QMap<QString, QString> headers;
    std::optional<DownloadRequestProfile> requestProfile;
    int concurrency = 1;
    std::optional<qint64> totalSize;
    QString outputPath;
    LiveStreamMode liveHLSMode = LiveStreamDisabled{};
    std::optional<QString> m3u8Url;
    std::optional<QString> mpdUrl;
    std::optional<QString> dashRepresentationId;
    // Streams recorded together with this one, each a plan of its own (its fragments, live
    // refresh, resume sidecar and output; their own `alongside` is ignored): the halves of a live
    // stream whose video and audio come apart, which cannot be recorded one after the other. The
    // run ends when all of them have ended, and ends them together: one that fails ends the
    // others and fails the run (every partial file is kept); one whose live stream ends lets
    // the others end after their current refresh. Their bytes count into the run's progress.
    QList<FragmentPlan> alongside;
    friend bool operator==(const FragmentPlan &, const FragmentPlan &) = default;
};

} // namespace tarvio
