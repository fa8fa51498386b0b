/*
 * Turns the stored default settings and a parsed page into concrete choices, and those choices
 * into a file name and a task request. The container is settled first, because it selects the
 * quality list and the kind of audio looked up for the name; quality, subtitle and audio track
 * follow. Choices travel as string ids, with "none" and "auto" meaning no choice, and are looked
 * up again in the page when the name is composed. The small helpers hand out pointers and
 * references into the page, so the page must outlive their use and stay unchanged meanwhile.
 */
#include "sites/download_preview_defaults.h"

#include "platform/settings_store.h"
#include "sites/download_planner.h"
#include "sites/file_name_rules.h"

#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

#include <cstdlib>

namespace tarvio::DownloadPreviewDefaults {
namespace {

// One preferred language split for matching: "zh-Hans-CN" has the script key "zh-Hans" and the
// base language "zh"; "en-US" has no script key.
struct LanguageKeys {
    std::optional<QString> scriptKey;
    QString base;
};

QList<LanguageKeys> languageKeys(const QStringList &preferredLanguages) {
    QList<LanguageKeys> keys;
    for (const QString &language : preferredLanguages) {
        // An empty tag would be a prefix of every code.
        if (language.isEmpty())
            continue;
        const QStringList parts = language.split(QLatin1Char('-'), Qt::SkipEmptyParts);
        LanguageKeys entry;
        // A tag made only of hyphens has no parts; keeping it whole ensures that the base is not
        // empty, since an empty prefix would match every track.
        entry.base = parts.isEmpty() ? language : parts.first();
        // The length of the second part tells a script from a region: "Hans" has four characters,
        // while "US" has two and "419" three, so "es-419" gets only the base "es".
        if (parts.size() >= 2 && parts.at(1).size() == 4)
            entry.scriptKey = parts.at(0) + QLatin1Char('-') + parts.at(1);
        keys.append(entry);
    }
    return keys;
}

// The hyphen keeps the match on whole subtags: "zh-Hans" accepts "zh-Hans" and "zh-Hans-CN" but
// not "zh-Hant". Case counts, and the first track in list order wins.
std::optional<QString> trackMatchingScript(const QList<const SubtitleTrack *> &tracks, const QString &key) {
    for (const auto *track : tracks) {
        if (track->languageCode == key || track->languageCode.startsWith(key + QLatin1Char('-')))
            return track->id;
    }
    return std::nullopt;
}

// Matches by prefix alone, so the base "zh" also accepts "zh-Hant". A user whose script is not
// offered thus still gets a track in the language.
std::optional<QString> trackMatchingBase(const QList<const SubtitleTrack *> &tracks, const QString &base) {
    for (const auto *track : tracks) {
        if (track->languageCode.startsWith(base))
            return track->id;
    }
    return std::nullopt;
}

// Returns 0 for a name that is not in the table, and the spelling must match exactly. "auto" is
// not listed, so callers have to handle it beforehand.
int preferredHeight(const QString &preference) {
    static const std::pair<const char *, int> kHeights[] = {{"8k", 4320},   {"4k", 2160},  {"2k", 1440},
                                                            {"1080p", 1080}, {"720p", 720}, {"480p", 480},
                                                            {"360p", 360}};
    for (const auto &[name, height] : kHeights) {
        if (preference == QLatin1String(name))
            return height;
    }
    return 0;
}

// The pointer refers into `info.formats` and is null when the id is unknown. With duplicate ids
// the first format wins.
const VideoStreamFormat *formatWithId(const ParsedVideoInfo &info, const QString &id) {
    for (const auto &format : info.formats) {
        if (format.id == id)
            return &format;
    }
    return nullptr;
}

// Falls back to the general list only when the container has no entry; an entry with an empty list
// is returned as it is. The result refers into `info`, so don't pass a temporary and keep the
// reference.
const QList<VideoQuality> &qualitiesFor(const ParsedVideoInfo &info, const QString &container) {
    const auto byContainer = info.qualitiesByContainer.constFind(container);
    return byContainer != info.qualitiesByContainer.cend() ? *byContainer : info.qualities;
}

void appendBitrate(QStringList &parts, std::optional<qint64> bitsPerSecond) {
    if (!bitsPerSecond)
        return;
    // A bitrate below 1 has no text, so a stream that reports 0 adds no part to the name.
    if (auto text = formatBitrate(*bitsPerSecond); text && !text->isEmpty())
        parts.append(*text);
}

} // namespace

QStringList systemPreferredLanguages() { return QLocale::system().uiLanguages(); }

QString resolveInitialFormat(const ParsedVideoInfo &info, const platform::SettingsStore &settings) {
    const QString preferred = settings.stringValue(QStringLiteral("defaultVideoFormat"), QStringLiteral("auto"));
    // Every value other than the two containers, "auto" included, leaves the choice to the best
    // video.
    if (preferred != QLatin1String("mp4") && preferred != QLatin1String("webm"))
        return bestQualityContainer(info);
    std::optional<QString> first;
    for (const auto &format : info.formats) {
        if (!format.hasVideo)
            continue;
        if (format.container == preferred)
            return preferred;
        // Remembered only as a fallback, as the scan must go on: with "mp4" preferred and formats
        // listed as webm, mp4, the second one still wins.
        if (!first)
            first = format.container;
    }
    return first.value_or(QStringLiteral("mp4"));
}

QString bestQualityContainer(const ParsedVideoInfo &info) {
    // Containers in order of first appearance, each with its best (height, bitrate).
    QList<std::pair<QString, std::pair<int, int>>> best;
    for (const auto &format : info.formats) {
        if (!format.hasVideo || format.height.value_or(0) <= 0)
            continue;
        // Pairs compare by height first and by bitrate only on equal heights, so 1080 lines at
        // 2000000 outrank 720 lines at 5000000.
        const std::pair<int, int> rank{*format.height, format.bitrate};
        auto it = std::find_if(best.begin(), best.end(),
                               [&](const auto &entry) { return entry.first == format.container; });
        if (it == best.end())
            best.append({format.container, rank});
        else if (rank > it->second)
            it->second = rank;
    }
    if (best.isEmpty()) {
        // A stream that tells no picture size (a recorded stream, a bare file) is still the
        // page's video: its container is what the download is.
        const auto video = std::find_if(info.formats.cbegin(), info.formats.cend(),
                                        [](const VideoStreamFormat &format) { return format.hasVideo; });
        return video != info.formats.cend() && !video->container.isEmpty() ? video->container : QStringLiteral("mp4");
    }
    const auto *winner = &best.first();
    for (const auto &entry : best) {
        // The strict comparison keeps the earlier container on a tie; `>=` would hand the choice
        // to the last one listed.
        if (entry.second > winner->second)
            winner = &entry;
    }
    return winner->first;
}

QString resolvePreferredQuality(const QList<VideoQuality> &qualities, const platform::SettingsStore &settings) {
    if (qualities.isEmpty())
        return {};
    const QString preference = settings.stringValue(QStringLiteral("defaultQuality"), QStringLiteral("auto"));
    // Relies on the planner's order, largest height first, so the first entry is the highest
    // quality.
    if (preference == QLatin1String("auto"))
        return qualities.first().id;
    const int target = preferredHeight(preference);
    for (const auto &quality : qualities) {
        if (quality.height == target)
            return quality.id;
    }
    const VideoQuality *nearest = &qualities.first();
    for (const auto &quality : qualities) {
        // For a target of 1440, heights 2160 and 1080 are 720 and 360 away, so 1080 is taken.
        // Heights 1440 and 720 are equally far from 1080, and the strict comparison keeps the one
        // listed first. Widening to 64 bits keeps the subtraction from overflowing.
        if (std::abs(qint64(quality.height) - target) < std::abs(qint64(nearest->height) - target))
            nearest = &quality;
    }
    return nearest->id;
}

QString resolveDefaultSubtitleID(const ParsedVideoInfo &info, const platform::SettingsStore &settings,
                                 const QStringList &preferredLanguages) {
    const QString none = QStringLiteral("none");
    if (settings.stringValue(QStringLiteral("defaultSubtitle"), QStringLiteral("system")) != QLatin1String("system"))
        return none;
    const QList<LanguageKeys> languages = languageKeys(preferredLanguages);

    QList<const SubtitleTrack *> manual;
    for (const auto &track : info.subtitles)
        manual.append(&track);
    // Script matches are tried for all languages before any base match. With "en-US", "zh-Hans-CN"
    // preferred and tracks "en" and "zh-Hans", the second track is chosen, because "en-US" has no
    // script key.
    for (const auto &language : languages) {
        if (language.scriptKey) {
            if (auto id = trackMatchingScript(manual, *language.scriptKey))
                return *id;
        }
    }
    for (const auto &language : languages) {
        if (auto id = trackMatchingBase(manual, language.base))
            return *id;
    }

    QList<const SubtitleTrack *> captions;
    for (const auto &track : info.automaticCaptions) {
        if (!track.isTranslated)
            captions.append(&track);
    }
    // Unlike the manual tracks, captions are searched one language at a time, script before base,
    // so an earlier language wins here even if a later one has a script match.
    for (const auto &language : languages) {
        if (language.scriptKey) {
            if (auto id = trackMatchingScript(captions, *language.scriptKey))
                return *id;
        }
        if (auto id = trackMatchingBase(captions, language.base))
            return *id;
    }
    return none;
}

QString resolveDefaultAudioTrackID(const ParsedVideoInfo &info, const platform::SettingsStore &settings,
                                   const QStringList &preferredLanguages) {
    if (info.audioTracks.isEmpty())
        return QStringLiteral("auto");
    // When no language matches, control falls through to the default-track search below, the same
    // path that any other setting takes.
    if (settings.stringValue(QStringLiteral("defaultAudioTrack"), QStringLiteral("system")) ==
        QLatin1String("system")) {
        const QList<LanguageKeys> languages = languageKeys(preferredLanguages);
        for (const auto &language : languages) {
            if (!language.scriptKey)
                continue;
            for (const auto &option : info.audioTracks) {
                // Languages are compared with `trackId`, but the option's own `id` is returned,
                // which is what appendAudioParts() later looks up.
                if (option.trackId.startsWith(*language.scriptKey))
                    return option.id;
            }
        }
        for (const auto &language : languages) {
            for (const auto &option : info.audioTracks) {
                if (option.trackId.startsWith(language.base))
                    return option.id;
            }
        }
    }
    for (const auto &option : info.audioTracks) {
        if (option.isDefault)
            return option.id;
    }
    // The check for an empty list at the top makes this access valid.
    return info.audioTracks.first().id;
}

QString shortCodecName(const QString &codec) {
    const QString lower = codec.toLower();
    const auto startsWith = [&](const char *prefix) { return lower.startsWith(QLatin1String(prefix)); };
    if (startsWith("avc1"))
        return QStringLiteral("H.264");
    if (startsWith("hev1") || startsWith("hvc1"))
        return QStringLiteral("H.265");
    if (startsWith("vp09") || startsWith("vp9"))
        return QStringLiteral("VP9");
    if (startsWith("av01"))
        return QStringLiteral("AV1");
    if (startsWith("mp4a"))
        return QStringLiteral("AAC");
    if (startsWith("opus"))
        return QStringLiteral("Opus");
    if (startsWith("vorbis"))
        return QStringLiteral("Vorbis");
    // A tag such as "mp4v.20.9" becomes "MP4V". An empty tag stays empty, and richFileName() then
    // drops it from the name.
    const QStringList pieces = codec.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    return (pieces.isEmpty() ? codec : pieces.first()).toUpper();
}

std::optional<QString> formatBitrate(qint64 bitsPerSecond) {
    // One decimal is kept from a million up, so 4460000 gives "4.5Mbps". Below that, the integer
    // division cuts off the remainder: 999999 gives "999kbps".
    if (bitsPerSecond >= 1000000)
        return QString::asprintf("%.1fMbps", double(bitsPerSecond) / 1000000.0);
    if (bitsPerSecond < 1)
        return std::nullopt;
    return QString::number(bitsPerSecond / 1000) + QStringLiteral("kbps");
}

std::optional<AudioCodecDescription> resolveAudioCodecForFormat(const ParsedVideoInfo &info, const QString &trackId,
                                                                const QString &container) {
    // With an empty container the planner would look for MP4/AAC; naming "mp4" asks for the
    // container's "m4a" kind instead.
    const QString effectiveContainer = container.isEmpty() ? QStringLiteral("mp4") : container;
    const auto format =
        DownloadPlanner::resolvePreferredStandaloneAudioFormat(info.formats, trackId, effectiveContainer);
    if (!format)
        return std::nullopt;
    AudioCodecDescription description;
    description.label = shortCodecName(format->acodec.value_or(format->codec));
    // `abr` counts kilobits, so 128 becomes 128000. The plain bitrate stands in only for a stream
    // without a picture, where it describes the sound alone.
    if (format->abr)
        description.bitrate = qint64(*format->abr) * 1000;
    else if (!format->hasVideo)
        description.bitrate = format->bitrate;
    return description;
}

void appendAudioParts(const ParsedVideoInfo &info, const std::optional<VideoQuality> &quality,
                      const std::optional<QString> &audioTrackId, const QString &selectedFormat, QStringList &parts) {
    // A chosen track that exists settles the audio parts and returns. An id that matches no track
    // falls through to the quality's own audio format.
    if (audioTrackId && *audioTrackId != QLatin1String("auto")) {
        for (const auto &option : info.audioTracks) {
            if (option.id != *audioTrackId)
                continue;
            parts.append(option.trackName);
            if (const auto codec = resolveAudioCodecForFormat(info, option.trackId, selectedFormat)) {
                parts.append(codec->label);
                appendBitrate(parts, codec->bitrate);
            } else {
                // Without a matching standalone format, the codec and bitrate stored in the option
                // itself describe the track.
                parts.append(shortCodecName(option.codec));
                if (option.bitrate > 0)
                    appendBitrate(parts, option.bitrate);
            }
            return;
        }
    }
    if (!quality || !quality->audioFormatId)
        return;
    const VideoStreamFormat *audio = formatWithId(info, *quality->audioFormatId);
    if (!audio)
        return;
    parts.append(shortCodecName(audio->acodec.value_or(audio->codec)));
    appendBitrate(parts, audio->abr ? qint64(*audio->abr) * 1000 : qint64(audio->bitrate));
}

QString richFileName(const ParsedVideoInfo &info, const QString &qualityId, const QString &selectedFormat,
                     const std::optional<QString> &audioTrackId, const std::optional<QString> &subtitleId) {
    QStringList parts{info.title};

    // An unknown quality id leaves this empty; the name then lacks the label and video parts but
    // keeps the title, any chosen track and the subtitle.
    std::optional<VideoQuality> quality;
    for (const auto &candidate : qualitiesFor(info, selectedFormat)) {
        if (candidate.id == qualityId) {
            quality = candidate;
            break;
        }
    }
    if (quality) {
        parts.append(quality->label);
        if (const VideoStreamFormat *video = formatWithId(info, quality->videoFormatId)) {
            parts.append(shortCodecName(video->codec));
            appendBitrate(parts, video->bitrate);
        }
    }

    appendAudioParts(info, quality, audioTrackId, selectedFormat, parts);

    if (subtitleId && *subtitleId != QLatin1String("none")) {
        bool found = false;
        // Manual tracks are searched before automatic captions, and `found` limits the name to one
        // language even if both lists hold the id.
        for (const auto *tracks : {&info.subtitles, &info.automaticCaptions}) {
            for (const auto &track : *tracks) {
                if (!found && track.id == *subtitleId) {
                    parts.append(track.languageName);
                    found = true;
                }
            }
        }
    }

    // An unknown codec or label would leave "--" in the name.
    parts.removeAll(QString());
    static const QRegularExpression kUnsafe(QStringLiteral("[/\\\\:*?\"<>|]"));
    // Joining comes before the replacement, so labels and track names are treated like the title:
    // "A/B: C" with "1080p" and "H.264" gives "A_B_ C-1080p-H.264".
    const QString joined = FileNameRules::withoutBidiControls(parts.join(QLatin1Char('-')));
    return QString(joined).replace(kUnsafe, QStringLiteral("_"));
}

DownloadTaskCreationRequest makeTaskCreationRequest(const ParsedVideoInfo &info, const QString &rawInput,
                                                    const platform::SettingsStore &settings,
                                                    const QStringList &preferredLanguages) {
    DownloadTaskCreationRequest request;
    request.format = resolveInitialFormat(info, settings);
    // Needs the format set above, because the quality id must come from the same list in which
    // richFileName() will look it up.
    request.qualityId = resolvePreferredQuality(qualitiesFor(info, request.format), settings);
    const QString subtitle = resolveDefaultSubtitleID(info, settings, preferredLanguages);
    const QString audioTrack = resolveDefaultAudioTrackID(info, settings, preferredLanguages);
    // The words "none" and "auto" are not stored; an unset field in the request expresses them.
    if (subtitle != QLatin1String("none"))
        request.subtitleId = subtitle;
    if (audioTrack != QLatin1String("auto"))
        request.audioTrackId = audioTrack;
    // Has to follow the assignments above, as the name is built from the request's own fields.
    request.fileName = richFileName(info, request.qualityId, request.format, request.audioTrackId, request.subtitleId);
    request.currentRawInput = rawInput;
    return request;
}

} // namespace tarvio::DownloadPreviewDefaults
