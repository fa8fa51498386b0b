/*
 * Finds the video, audio and subtitle of a stored task in freshly parsed page data and estimates
 * their combined size. resolve() first looks up the stored format ids, then fills whichever stream
 * is still missing from the requested quality, so stored and newly picked streams can be combined.
 * Audio selection narrows a candidate list step by step and ignores a step that would empty it.
 * The helpers share no state; qualityWithId() returns a pointer into the list it was given, so
 * that list must outlive the result.
 */
#include "sites/download_selection_resolver.h"

#include <algorithm>
#include <limits>

namespace tarvio::DownloadSelectionResolver {
namespace {

// Addition overflows only when both operands have the same sign, so the sign of b tells which end
// to clamp to. A huge size then stays at the maximum instead of wrapping to a negative total.
qint64 saturatingAdd(qint64 a, qint64 b) {
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

// Subtraction overflows only when the signs differ: taking away a negative b runs past the top, a
// positive b past the bottom.
qint64 saturatingSub(qint64 a, qint64 b) {
    qint64 difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return b < 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return difference;
}

bool isAudioOnly(const VideoStreamFormat &format) { return format.hasAudio && !format.hasVideo; }

std::optional<VideoStreamFormat> formatWithId(const ParsedVideoInfo &info, const QString &id) {
    for (const VideoStreamFormat &format : info.formats) {
        if (format.id == id)
            return format;
    }
    return std::nullopt;
}

const VideoQuality *qualityWithId(const QList<VideoQuality> &qualities, const QString &id) {
    const auto it = std::find_if(qualities.begin(), qualities.end(), [&](const VideoQuality &q) { return q.id == id; });
    return it == qualities.end() ? nullptr : &*it;
}

std::optional<SubtitleCategory> snapshotCategory(const DownloadSubtitleSelectionSnapshot &snapshot) {
    return snapshot.categoryRaw ? subtitleCategoryFromRaw(*snapshot.categoryRaw) : std::nullopt;
}

std::optional<SubtitleTrack> matchSubtitle(const QList<SubtitleTrack> &tracks,
                                           const std::optional<DownloadSubtitleSelectionSnapshot> &exact,
                                           const std::optional<DownloadSubtitleSelectionSnapshot> &requested) {
    const auto firstWhere = [&](auto predicate) -> std::optional<SubtitleTrack> {
        const auto it = std::find_if(tracks.begin(), tracks.end(), predicate);
        return it == tracks.end() ? std::nullopt : std::optional<SubtitleTrack>(*it);
    };
    // The id pass, then (for a known category only) the language key and language code passes
    // within that category.
    const auto passes = [&](const DownloadSubtitleSelectionSnapshot &snapshot) -> std::optional<SubtitleTrack> {
        if (auto track = firstWhere([&](const SubtitleTrack &t) { return t.id == snapshot.id; }))
            return track;
        // Without a known category a language match could cross from one kind of subtitle to
        // another, so only the id counts.
        const auto category = snapshotCategory(snapshot);
        if (!category)
            return std::nullopt;
        if (auto track = firstWhere([&](const SubtitleTrack &t) {
                return t.category == *category && t.languageKey == snapshot.languageKey;
            }))
            return track;
        return firstWhere([&](const SubtitleTrack &t) {
            return t.category == *category && t.languageCode == snapshot.languageCode;
        });
    };
    // The stored track goes through all its passes before the request is looked at, so a
    // same-language match for the stored track beats an exact id match for the requested one.
    if (exact) {
        if (auto track = passes(*exact))
            return track;
    }
    if (requested)
        return passes(*requested);
    return std::nullopt;
}

std::optional<QString> firstAudioFormatID(const ParsedVideoInfo &info, const QString &qualityId) {
    const VideoQuality *quality = qualityWithId(info.qualities, qualityId);
    return quality ? quality->audioFormatId : std::nullopt;
}

std::optional<VideoStreamFormat> selectAudioFormat(const ParsedVideoInfo &info, const QString &container,
                                                   const std::optional<QString> &audioTrackId,
                                                   const std::optional<QString> &preferredFormatId) {
    // A preferred id wins over track, container and bitrate, but only if it names a stream without
    // video.
    if (preferredFormatId) {
        for (const VideoStreamFormat &format : info.formats) {
            if (format.id == *preferredFormatId && isAudioOnly(format))
                return format;
        }
    }
    QList<VideoStreamFormat> candidates;
    for (const VideoStreamFormat &format : info.formats) {
        if (isAudioOnly(format))
            candidates.append(format);
    }
    // Formats flagged isDrc are left out here only. If the track has no other stream, the full
    // list stays, so such a format or another track can still be chosen.
    if (audioTrackId && !audioTrackId->isEmpty()) {
        QList<VideoStreamFormat> onTrack;
        for (const VideoStreamFormat &format : candidates) {
            if (format.audioTrackId == *audioTrackId && !format.isDrc)
                onTrack.append(format);
        }
        if (!onTrack.isEmpty())
            candidates = onTrack;
    }

    // Containers other than these three keep every candidate. Given opus at bitrate 130 and mp4a
    // (audio/mp4) at 160, "webm" keeps only the opus stream despite its lower bitrate, while "mkv"
    // keeps both and the mp4a stream wins.
    const QString kind = container.toLower();
    QList<VideoStreamFormat> preferred;
    for (const VideoStreamFormat &format : candidates) {
        bool matches = true;
        if (kind == u"mp4" || kind == u"m4a")
            matches = format.codec.contains(u"mp4a") || format.mimeType.contains(u"mp4");
        else if (kind == u"webm")
            matches = format.codec.contains(u"opus") || format.codec.contains(u"vorbis") ||
                      format.mimeType.contains(u"webm");
        if (matches)
            preferred.append(format);
    }
    const QList<VideoStreamFormat> &pool = preferred.isEmpty() ? candidates : preferred;

    const VideoStreamFormat *best = nullptr;
    // The strict comparison keeps the earliest format among equal bitrates.
    for (const VideoStreamFormat &format : pool) {
        if (!best || format.bitrate > best->bitrate)
            best = &format;
    }
    return best ? std::optional<VideoStreamFormat>(*best) : std::nullopt;
}

} // namespace

std::optional<DownloadResolvedMatch> resolve(const ParsedVideoInfo &info, const DownloadSelectionRequest &request,
                                             const std::optional<DownloadResolvedSelection> &resolved) {
    const QString container = !request.container.isEmpty() ? request.container
                              : resolved                   ? resolved->finalContainer
                                                           : QStringLiteral("mp4");

    std::optional<VideoStreamFormat> video;
    std::optional<VideoStreamFormat> audio;
    if (resolved && resolved->video)
        video = formatWithId(info, resolved->video->formatId);
    if (resolved && resolved->audio)
        audio = formatWithId(info, resolved->audio->formatId);

    // Each pass takes the first hit, so the order of this list puts subtitles ahead of automatic
    // captions.
    const QList<SubtitleTrack> candidates = info.subtitles + info.automaticCaptions;
    const auto subtitle =
        matchSubtitle(candidates, resolved ? resolved->subtitle : std::nullopt, request.subtitle);

    const bool audioOnly = request.qualityId == u"audio" || (resolved && !resolved->video);
    if (audioOnly) {
        if (!audio) {
            const std::optional<QString> preferredId = resolved && resolved->audio
                                                           ? std::optional<QString>(resolved->audio->formatId)
                                                           : firstAudioFormatID(info, request.qualityId);
            audio = selectAudioFormat(info, container, request.audioTrackId, preferredId);
        }
        if (!audio)
            return std::nullopt;
        return DownloadResolvedMatch{std::nullopt, audio, subtitle, audio->contentLength.value_or(0), true};
    }

    // The list for this container is asked first, since its entry can name other streams than the
    // general entry with the same id.
    const auto byContainer = info.qualitiesByContainer.constFind(container);
    const QList<VideoQuality> &qualities =
        byContainer != info.qualitiesByContainer.constEnd() ? *byContainer : info.qualities;
    const VideoQuality *quality = qualityWithId(qualities, request.qualityId);
    if (!quality)
        quality = qualityWithId(info.qualities, request.qualityId);
    // The quality is needed even when the stored video was found: it supplies the audio preference
    // and the total used below.
    if (!quality)
        return std::nullopt;

    if (!video)
        video = formatWithId(info, quality->videoFormatId);
    if (!video)
        return std::nullopt;
    if (!audio)
        audio = selectAudioFormat(info, container, request.audioTrackId, quality->audioFormatId);

    // An unknown audio length is taken as what the quality's total leaves after the video. Video
    // 80 of a total 100 gives audio 20 and a total of 100; video 120 gives max(0, -20) = 0 and a
    // total of 120. With known lengths 80 and 30, the sum 110 replaces the listed 100.
    const qint64 videoSize = video->contentLength.value_or(0);
    const qint64 audioSize = audio && audio->contentLength
                                 ? *audio->contentLength
                                 : std::max<qint64>(0, saturatingSub(quality->totalSize, videoSize));
    const qint64 totalSize = std::max(saturatingAdd(videoSize, audioSize), quality->totalSize);
    return DownloadResolvedMatch{video, audio, subtitle, totalSize, false};
}

} // namespace tarvio::DownloadSelectionResolver
