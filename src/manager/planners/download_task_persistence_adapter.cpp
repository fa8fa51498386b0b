/*
 * Turns a fresh match for a stored task into the resolved selection that is stored again. Each
 * matched stream takes its URL from the handler or from the format itself, that URL goes through
 * the caller's profile builder, and the result is packed into a snapshot. Container and file name
 * come from the stored record and not from the match.
 */
#include "manager/planners/download_task_persistence_adapter.h"

#include "sites/selection_snapshots.h"

namespace tarvio::DownloadTaskPersistenceAdapter {

QString freshUrl(const VideoStreamFormat &format, const VideoSiteHandler *handler) {
    if (handler) {
        if (auto decrypted = handler->decryptStreamUrl(format))
            return *decrypted;
    }
    return format.url;
}

DownloadResolvedSelection makeResolvedSelection(const DownloadTaskRecord &record, const DownloadResolvedMatch &match,
                                                const VideoSiteHandler *handler,
                                                const RequestProfileBuilder &requestProfileBuilder) {
    const auto snapshot = [&](const VideoStreamFormat &format) {
        return makeResolvedFormatSnapshot(format, requestProfileBuilder(freshUrl(format, handler), format));
    };
    DownloadResolvedSelection selection;
    if (match.videoFormat)
        selection.video = snapshot(*match.videoFormat);
    if (match.audioFormat)
        selection.audio = snapshot(*match.audioFormat);
    if (match.subtitleTrack)
        selection.subtitle = makeSubtitleSelectionSnapshot(*match.subtitleTrack);
    // The first source that exists wins: a stored request for "mkv" hides a stored resolution that
    // says "mp4", and the row's selected format counts only when both are missing.
    if (const auto request = record.selectionRequest())
        selection.finalContainer = request->container;
    else if (const auto resolved = record.selectionResolved())
        selection.finalContainer = resolved->finalContainer;
    else if (record.selectedFormat)
        selection.finalContainer = *record.selectedFormat;
    else
        selection.finalContainer = QStringLiteral("mp4");
    selection.finalFileName = record.fileName;
    return selection;
}

} // namespace tarvio::DownloadTaskPersistenceAdapter
