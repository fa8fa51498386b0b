/*
 * Copies a stored task row into a new list item and works out the few fields that need a choice:
 * the quality text with its string-table key, the duration, the client ids and the failure reason.
 * State and progress are the caller's arguments, not read from the record, so a row can be shown
 * in a state other than the stored one. The record itself is left unchanged.
 */
#include "manager/planners/download_item_builder.h"

#include "sites/download_planner.h"
#include "storage/localization.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <variant>

namespace tarvio::DownloadItemBuilder {
namespace {

// The YouTube client recorded in a chosen stream's site context, if any.
std::optional<QString> youTubeClientId(const std::optional<DownloadResolvedFormatSnapshot> &snapshot) {
    // Each level can be absent, so all three are tested before the runtime is dereferenced below.
    // When the runtime holds another alternative, get_if gives null and the result is empty as
    // well.
    if (!snapshot || !snapshot->siteContext || !snapshot->siteContext->runtime)
        return std::nullopt;
    if (const auto *youTube = std::get_if<YouTubeRuntimeContext>(&*snapshot->siteContext->runtime))
        return youTube->clientId;
    return std::nullopt;
}

// The row's quality text and, when it is one of the system's own texts, its string-table key.
std::pair<std::optional<QString>, std::optional<QString>> qualityLabelOf(const DownloadTaskRecord &record,
                                                                         const std::optional<DownloadSelectionRequest> &request,
                                                                         const std::optional<QString> &directLabel) {
    // Tested before the request, so a direct file gets this key even if a request with its own
    // label is present.
    if (record.siteName == QLatin1String("direct_http") && record.selectedQuality == QLatin1String("direct")) {
        const QString key = QStringLiteral("directHTTP.qualityDirect");
        return {directLabel ? *directLabel : L(key), key};
    }
    if (request && request->qualityLabel)
        return {request->qualityLabel, DownloadPlanner::translatedQualityLabelKey(request->qualityId, *request->qualityLabel)};
    // Without a request label the stored quality is shown as it is, with no key to look it up
    // again by.
    return {record.selectedQuality, std::nullopt};
}

} // namespace

DownloadItem build(const DownloadTaskRecord &record, const std::optional<DownloadSelectionRequest> &request,
                   const std::optional<DownloadResolvedSelection> &resolved, const QUuid &itemId,
                   const QDateTime &createdAt, DownloadState state, double progress,
                   const std::optional<QString> &directQualityLabel) {
    DownloadItem item(itemId, createdAt);
    item.fileName = record.fileName;
    item.url = record.url;
    item.progress = progress;
    item.state = state;
    item.dbId = record.id;
    if (record.selectedFormat)
        item.videoFormat = record.selectedFormat->toUpper();
    std::tie(item.qualityLabel, item.qualityLabelKey) = qualityLabelOf(record, request, directQualityLabel);
    // A duration below 1 leaves the field as the item was constructed. The cap comes before the
    // narrowing to int: 3000000000 becomes 2147483647 instead of a wrapped value.
    if (record.duration >= 1)
        item.durationSeconds = int(std::min<qint64>(record.duration, std::numeric_limits<int>::max()));
    item.siteName = record.siteName;
    item.videoCodec = record.selectedVideoCodec;
    item.audioCodec = record.selectedAudioCodec;
    item.thumbnailUrl = record.thumbnailUrl;
    item.thumbnailPath = record.thumbnailPath;
    item.downloadedBytes = record.downloadedSize;
    item.totalBytes = record.fileSize;
    // Video and audio fall back separately: if only the video stream carries a client id, the
    // audio badge still takes the stored one.
    item.videoClientId = resolved ? youTubeClientId(resolved->video).or_else([&] { return record.videoClientId; })
                                  : record.videoClientId;
    item.audioClientId = resolved ? youTubeClientId(resolved->audio).or_else([&] { return record.audioClientId; })
                                  : record.audioClientId;
    item.title = record.title;
    item.author = record.author;
    // Goes by the state passed in, so a record stored as failed but shown as waiting carries no
    // reason.
    if (state == DownloadState::failed)
        item.failureReason = record.failureReason();
    return item;
}

} // namespace tarvio::DownloadItemBuilder
