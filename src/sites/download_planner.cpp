/*
 * Turns the stream formats found on a page into the choices offered for download: video qualities,
 * overall or by container, and audio tracks. Candidates are first narrowed by preferences that
 * give way when nothing meets them, then the greatest by a ranking key is picked, the first listed
 * winning a tie. A quality row joins the best video of one height with an audio format shared by
 * the rows of that call. Audio-only formats are grouped by track, and each track is shown through
 * one representative. Apart from localised text and locale-based sorting, results depend on the
 * arguments alone.
 */
#include "sites/download_planner.h"

#include "storage/localization.h"

#include <QCollator>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <limits>
#include <tuple>

namespace tarvio::DownloadPlanner {
namespace {

// Groups the audio formats that carry no track id; it also becomes the id of their option.
constexpr auto kDefaultTrackKey = "__default__";
// The id and labels of the one entry of a page without video candidates.
constexpr auto kFallbackQualityId = "audio";
constexpr auto kAudioLabel = "Audio";
constexpr auto kVideoLabel = "Video";

qint64 saturatingAdd(qint64 a, qint64 b) {
    qint64 sum = 0;
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

// The stated size, else bitrate over the duration (bytes per second rounded down first), else 0.
qint64 estimatedSize(const VideoStreamFormat &format, int durationSec) {
    if (format.contentLength)
        return *format.contentLength;
    // A bitrate of 1,000,001 over 60 seconds gives 125,000 * 60 = 7,500,000 bytes. The product is
    // formed in 64 bits, since a long video at a high bitrate exceeds 32. A result of 0 means the
    // size is unknown.
    if (durationSec > 0 && format.bitrate >= 8)
        return qint64(format.bitrate / 8) * durationSec;
    return 0;
}

bool isAudioOnly(const VideoStreamFormat &format) { return format.hasAudio && !format.hasVideo; }

// The first element with the greatest key; a later one replaces it only when strictly greater.
template <typename Key>
std::optional<VideoStreamFormat> firstMaximum(const QList<VideoStreamFormat> &formats, Key key) {
    // Points into the caller's list while searching, so that one format is copied at the end
    // instead of one at each improvement.
    const VideoStreamFormat *best = nullptr;
    for (const VideoStreamFormat &format : formats) {
        if (!best || key(format) > key(*best))
            best = &format;
    }
    return best ? std::optional<VideoStreamFormat>(*best) : std::nullopt;
}

// Keeps the formats that pass, unless none does.
template <typename Predicate>
QList<VideoStreamFormat> narrowed(const QList<VideoStreamFormat> &formats, Predicate keep) {
    QList<VideoStreamFormat> kept;
    for (const VideoStreamFormat &format : formats) {
        if (keep(format))
            kept.append(format);
    }
    return kept.isEmpty() ? formats : kept;
}

const auto byBitrate = [](const VideoStreamFormat &format) { return format.bitrate; };

// The steps are preferences in order of weight, so the result is empty only for an empty list.
// Given a DRC "m4a" and a plain "webm" with container "mp4", the first step leaves the "webm"
// alone, and the container step finds no match and keeps it: avoiding DRC outweighs the container.
std::optional<VideoStreamFormat> pickPreferredStandaloneAudioFormat(const QList<VideoStreamFormat> &formats,
                                                                    const QString &container) {
    QList<VideoStreamFormat> pool = narrowed(formats, [](const VideoStreamFormat &f) { return !f.isDrc; });
    if (!container.isEmpty()) {
        QString audioContainer = container.toLower();
        // Audio that goes with mp4 video is listed under the container name "m4a", so the two
        // names are matched here.
        if (audioContainer == u"mp4")
            audioContainer = QStringLiteral("m4a");
        pool = narrowed(pool, [&](const VideoStreamFormat &f) { return f.container.toLower() == audioContainer; });
    } else {
        // Without a wanted container, mp4 or AAC audio is preferred even to another format of
        // higher bitrate, as bitrate is compared only within the pool that remains.
        pool = narrowed(pool, [](const VideoStreamFormat &f) {
            return f.mimeType.contains(u"mp4") || f.acodec.value_or(f.codec).contains(u"mp4a", Qt::CaseInsensitive);
        });
    }
    return firstMaximum(pool, byBitrate);
}

std::optional<VideoStreamFormat> preferredAudioTrackRepresentative(const QList<VideoStreamFormat> &formats) {
    QList<VideoStreamFormat> audioOnly;
    for (const VideoStreamFormat &format : formats) {
        if (isAudioOnly(format))
            audioOnly.append(format);
    }
    return pickPreferredStandaloneAudioFormat(audioOnly, QString());
}

// Whether `name` holds the track id `key` as a word of its own, in any letter case.
bool namesTrack(const QString &name, const QString &key) {
    // The hyphen counts as part of a word, so "en" is found in "English (en)" but neither in
    // "French" nor in "en-US". The key is escaped because ids may hold characters with a meaning
    // in patterns, such as ".".
    const QRegularExpression word(QStringLiteral("(^|[^\\w-])") + QRegularExpression::escape(key) +
                                      QStringLiteral("($|[^\\w-])"),
                                  QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    return word.match(name).hasMatch();
}

QString qualityLabel(int height, const VideoStreamFormat &picked) {
    QString label;
    switch (height) {
    case 1440:
        label = QStringLiteral("2K");
        break;
    case 2160:
        label = QStringLiteral("4K");
        break;
    case 4320:
        label = QStringLiteral("8K");
        break;
    default:
        label = QString::number(height) + u'p';
    }
    // 1080 at 60 frames with HDR reads "1080p60 HDR", and 2160 at 60 reads "4K60". Rates up to 30
    // are left out as ordinary.
    if (picked.fps && *picked.fps > 30)
        label += QString::number(*picked.fps);
    if (picked.hdrType)
        label += QStringLiteral(" HDR");
    return label;
}

} // namespace

QList<VideoQuality> buildQualities(const QList<VideoStreamFormat> &formats, int durationSec,
                                   const std::optional<QString> &container) {
    QList<VideoStreamFormat> videos;
    QList<VideoStreamFormat> audios;
    QList<VideoStreamFormat> allAudio;
    for (const VideoStreamFormat &format : formats) {
        // Videos without a positive height cannot form a quality row; they are considered again in
        // the fallback at the end.
        if (format.hasVideo && format.height && *format.height > 0 && (!container || format.container == *container))
            videos.append(format);
        if (isAudioOnly(format)) {
            allAudio.append(format);
            // Default tracks without DRC are the first choice for the shared audio. When there are
            // none, the complete audio-only list takes over, so a page that marks no default still
            // gets sound.
            if (format.isDefault && !format.isDrc)
                audios.append(format);
        }
    }
    if (audios.isEmpty())
        audios = allAudio;
    if (container) {
        const QString audioContainer = *container == u"mp4" ? QStringLiteral("m4a") : *container;
        audios = narrowed(audios, [&](const VideoStreamFormat &f) { return f.container == audioContainer; });
    } else {
        audios = narrowed(audios, [](const VideoStreamFormat &f) {
            return f.mimeType.contains(u"mp4") || f.codec.contains(u"mp4a", Qt::CaseInsensitive);
        });
    }
    const std::optional<VideoStreamFormat> bestAudio = firstMaximum(audios, byBitrate);
    const qint64 audioSize = bestAudio ? estimatedSize(*bestAudio, durationSec) : 0;

    // Equal heights are merged first, so several codecs of one resolution compete for a single
    // row; the rows then run from the highest down.
    QList<int> heights;
    for (const VideoStreamFormat &video : videos) {
        if (!heights.contains(*video.height))
            heights.append(*video.height);
    }
    std::sort(heights.begin(), heights.end(), std::greater<int>());

    QList<VideoQuality> qualities;
    for (int height : heights) {
        const auto picked = pickPreferredVideoFormat(height, videos);
        if (!picked)
            continue;
        VideoQuality quality;
        // The id keeps the number where the label may not: 2160 has the id "2160p" under the label
        // "4K". Code that needs a stable key should use the id.
        quality.id = QString::number(height) + u'p';
        quality.label = qualityLabel(height, *picked);
        quality.height = height;
        quality.videoFormatId = picked->id;
        if (bestAudio)
            quality.audioFormatId = bestAudio->id;
        // An unknown part counts as 0, so a 100 MB video with audio of unknown size shows 100 MB.
        // Saturation keeps huge stated sizes from wrapping to a negative total.
        quality.totalSize = saturatingAdd(estimatedSize(*picked, durationSec), audioSize);
        qualities.append(quality);
    }
    if (!qualities.isEmpty())
        return qualities;

    // No height gave a row. The best audio-only format is offered alone or, failing that, the
    // first format with sound, which may carry a picture as well. With no sound anywhere the list
    // is empty.
    std::optional<VideoStreamFormat> source = bestAudio;
    if (!source) {
        const auto withAudio =
            std::find_if(formats.begin(), formats.end(), [](const VideoStreamFormat &f) { return f.hasAudio; });
        if (withAudio != formats.end())
            source = *withAudio;
    }
    if (!source)
        return {};
    // One stream of unknown height that carries the picture too is downloaded the same way, but
    // it is a video, not audio: its label (shown on the row and put in the file name) says so.
    const QString label = QLatin1String(source->hasVideo ? kVideoLabel : kAudioLabel);
    return {VideoQuality{QLatin1String(kFallbackQualityId), label, 0, QString(), source->id,
                         estimatedSize(*source, durationSec)}};
}

std::optional<QString> translatedQualityLabelKey(const QString &qualityId, const QString &label) {
    // Both parts are needed: the audio and the video form of the fallback row share one id, and
    // only the label tells them apart. The comparison is with the untranslated English label.
    if (qualityId == QLatin1String(kFallbackQualityId) && label == QLatin1String(kVideoLabel))
        return QStringLiteral("preview.qualityVideo");
    return std::nullopt;
}

QMap<QString, QList<VideoQuality>> buildQualitiesByContainer(const QList<VideoStreamFormat> &formats,
                                                             int durationSec) {
    QMap<QString, QList<VideoQuality>> byContainer;
    for (const VideoStreamFormat &format : formats) {
        // The check avoids rebuilding a list for each further format of the same container. A
        // container whose videos have no known height still gets an entry, filled by the fallback
        // of buildQualities.
        if (format.hasVideo && !byContainer.contains(format.container))
            byContainer.insert(format.container, buildQualities(formats, durationSec, format.container));
    }
    return byContainer;
}

QList<AudioTrackOption> buildAudioTrackOptions(const QList<VideoStreamFormat> &formats, int /*durationSec*/) {
    // Groups in the order their first format appears.
    QList<QString> keys;
    // The map sorts by key, so the separate key list is what preserves the page's order, on which
    // ties below depend.
    QMap<QString, QList<VideoStreamFormat>> groups;
    for (const VideoStreamFormat &format : formats) {
        if (!isAudioOnly(format))
            continue;
        const QString key = format.audioTrackId.value_or(QLatin1String(kDefaultTrackKey));
        if (!groups.contains(key))
            keys.append(key);
        groups[key].append(format);
    }

    QList<AudioTrackOption> options;
    QList<VideoStreamFormat> representatives;
    for (const QString &key : keys) {
        const auto representative = preferredAudioTrackRepresentative(groups.value(key));
        if (!representative)
            continue;
        AudioTrackOption option;
        option.id = key;
        option.trackId = key;
        // The page's own name comes first, then a translated word for the default track, then the
        // bare id. A track "de" named "DASH audio" ends up as "DASH audio (de)" through the step
        // below.
        if (representative->audioTrackName)
            option.trackName = *representative->audioTrackName;
        else if (representative->isDefault)
            option.trackName = L(QStringLiteral("preview.audioTrackDefault"));
        else
            option.trackName = key;
        // A track is its language: a name that does not say it ("DASH audio", as a manifest
        // names every track alike) gets it added.
        if (key != QLatin1String(kDefaultTrackKey) && !namesTrack(option.trackName, key))
            option.trackName += QStringLiteral(" (") + key + QLatin1Char(')');
        option.isDefault = representative->isDefault;
        option.isDrc = representative->isDrc;
        option.formatId = representative->id;
        option.codec = representative->acodec.value_or(representative->codec);
        if (representative->abr) {
            // The average rate is counted in thousands of bits: 128 becomes 128,000. The product
            // is made in 64 bits and clamped, so an absurd value from a page cannot overflow the
            // int field.
            const qint64 bitsPerSecond = qint64(*representative->abr) * 1000;
            option.bitrate = int(std::clamp<qint64>(bitsPerSecond, std::numeric_limits<int>::min(),
                                                    std::numeric_limits<int>::max()));
        } else {
            option.bitrate = representative->bitrate;
        }
        option.contentLength = representative->contentLength;
        options.append(option);
        // Kept in step with options: rank reads both lists at one index. The choice of the default
        // therefore has to happen before options are sorted.
        representatives.append(*representative);
    }

    // A page that ranks no track below another marks them all default; one of them is the
    // page's preferred track, and only that one stays default: the highest language preference,
    // then the richest representative, then the first listed.
    std::optional<qsizetype> preferred;
    const auto rank = [&](qsizetype i) {
        return std::tuple(representatives[i].languagePreference.value_or(0), options[i].bitrate);
    };
    for (qsizetype i = 0; i < options.size(); ++i) {
        // Preference is compared before bitrate, so a default track with preference 10 at 64,000
        // beats one with preference 5 at 128,000. The strict comparison leaves a full tie with the
        // earlier track.
        if (options[i].isDefault && (!preferred || rank(i) > rank(*preferred)))
            preferred = i;
    }
    for (qsizetype i = 0; i < options.size(); ++i)
        options[i].isDefault = preferred && i == *preferred;

    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // The default track leads and the others follow by name in the user's language, ignoring case.
    // Being stable, the sort leaves tracks with equal names in the page's order.
    std::stable_sort(options.begin(), options.end(), [&](const AudioTrackOption &a, const AudioTrackOption &b) {
        if (a.isDefault != b.isDefault)
            return a.isDefault;
        return collator.compare(a.trackName, b.trackName) < 0;
    });
    return options;
}

std::optional<VideoStreamFormat> pickPreferredVideoFormat(int height, const QList<VideoStreamFormat> &candidates) {
    QList<VideoStreamFormat> atHeight;
    for (const VideoStreamFormat &candidate : candidates) {
        if (candidate.height && *candidate.height == height)
            atHeight.append(candidate);
    }
    // Tuples compare from left to right, so a later entry matters only when those before it are
    // equal: a format with preference 1 beats a much larger one with 0. A missing quality counts
    // as -1, below a stated 0. H.264 ("avc1") is favoured ahead of size and bitrate, which merely
    // settle what is left.
    return firstMaximum(atHeight, [](const VideoStreamFormat &f) {
        return std::tuple(f.preference.value_or(0), f.languagePreference.value_or(0), f.quality.value_or(-1),
                          f.sourcePreference, f.mimeType.contains(u"avc1", Qt::CaseInsensitive),
                          f.contentLength.value_or(0), f.bitrate);
    });
}

// Applies the same picking rule as the track list, so an empty container leads to the format that
// the option of this track id was built from; a given container may lead to another. An id that no
// audio-only format carries gives nothing.
std::optional<VideoStreamFormat> resolvePreferredStandaloneAudioFormat(const QList<VideoStreamFormat> &formats,
                                                                       const QString &trackId,
                                                                       const QString &container) {
    QList<VideoStreamFormat> track;
    for (const VideoStreamFormat &format : formats) {
        if (isAudioOnly(format) && format.audioTrackId && *format.audioTrackId == trackId)
            track.append(format);
    }
    return pickPreferredStandaloneAudioFormat(track, container);
}

} // namespace tarvio::DownloadPlanner
