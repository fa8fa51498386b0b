/*
 * Turns a parsed video into a ready download request from the stored default settings and the
 * system's languages, with no question to the user. makeTaskCreationRequest settles the container
 * first, because the list of qualities depends on it, then the quality, subtitle and audio track,
 * and builds the file name last from those choices. The parsed video and the settings are only
 * read, and nothing is kept between calls.
 */
#include "manager/download_preview_defaults.h"

#include "platform/settings_store.h"

#include <QLocale>
#include <QRegularExpression>

#include <cstdlib>

namespace tarvio::DownloadPreviewDefaults {
namespace {

// The base language of each preferred language ("zh-Hans-CN" -> "zh"), most preferred first.
QStringList preferredBaseLanguages() {
    QStringList bases;
    for (const QString &language : QLocale::system().uiLanguages()) {
        // Both separators are cut, so "pt-BR" and "pt_BR" give "pt". Repeats keep their first
        // place: en-US, de-DE, en-GB becomes en, de.
        const QString base = language.section(QLatin1Char('-'), 0, 0).section(QLatin1Char('_'), 0, 0).toLower();
        if (!base.isEmpty() && !bases.contains(base))
            bases.append(base);
    }
    return bases;
}

bool startsWithLanguage(const QString &code, const QString &base) {
    return code.toLower().startsWith(base);
}

// A preferred mp4 or webm is used only when some format with video has that container. Any other
// setting, or a preference the video can't meet, falls through to the container of the best
// format.
QString resolveInitialFormat(const ParsedVideoInfo &info, const platform::SettingsStore &settings) {
    const QString preferred = settings.stringValue(QStringLiteral("defaultVideoFormat"), QStringLiteral("auto"));
    if (preferred == QLatin1String("mp4") || preferred == QLatin1String("webm")) {
        for (const auto &format : info.formats) {
            if (format.hasVideo && format.container == preferred)
                return preferred;
        }
    }
    const VideoStreamFormat *best = nullptr;
    for (const auto &format : info.formats) {
        if (!format.hasVideo || format.container.isEmpty())
            continue;
        // Pairs compare height first and bitrate second, so a 1080 stream beats a 720 one of
        // higher bitrate. A missing height counts as 0, and on a full tie the earlier format
        // stays.
        const auto rank = [](const VideoStreamFormat &f) { return std::pair(f.height.value_or(0), f.bitrate); };
        if (!best || rank(format) > rank(*best))
            best = &format;
    }
    // Falls back to mp4 when no format with video names its container.
    return best ? best->container : QStringLiteral("mp4");
}

int preferredHeight(const QString &preference) {
    static const std::pair<const char *, int> kHeights[] = {{"8k", 4320},   {"4k", 2160},   {"2k", 1440},
                                                            {"1080p", 1080}, {"720p", 720}, {"480p", 480},
                                                            {"360p", 360}};
    for (const auto &[name, height] : kHeights) {
        if (preference == QLatin1String(name))
            return height;
    }
    // An unknown name gives 0, which leads resolvePreferredQuality to the smallest height on
    // offer.
    return 0;
}

QString resolvePreferredQuality(const QList<VideoQuality> &qualities, const platform::SettingsStore &settings) {
    if (qualities.isEmpty())
        return {};
    const QString preference = settings.stringValue(QStringLiteral("defaultQuality"), QStringLiteral("auto"));
    if (preference == QLatin1String("auto"))
        return qualities.first().id;
    const int target = preferredHeight(preference);
    const VideoQuality *nearest = &qualities.first();
    for (const auto &quality : qualities) {
        // Takes the smallest distance in height: for a target of 1440 among 1080, 720 and 2160 the
        // distances are 360, 720 and 720, so 1080 wins. On equal distance the earlier entry stays.
        if (std::abs(quality.height - target) < std::abs(nearest->height - target))
            nearest = &quality;
    }
    return nearest->id;
}

// Returns a subtitle only for the "system" setting, and none when no candidate is in one of the
// system's languages.
std::optional<QString> resolveSubtitleId(const ParsedVideoInfo &info, const platform::SettingsStore &settings) {
    if (settings.stringValue(QStringLiteral("defaultSubtitle"), QStringLiteral("system")) != QLatin1String("system"))
        return std::nullopt;
    const QStringList languages = preferredBaseLanguages();
    QList<const SubtitleTrack *> candidates;
    for (const auto &track : info.subtitles)
        candidates.append(&track);
    for (const auto &track : info.automaticCaptions) {
        // Automatic captions come after the regular subtitles, and translated ones are left out.
        if (!track.isTranslated)
            candidates.append(&track);
    }
    // Track order decides before language order: with en, de preferred and tracks listed as de,
    // en, the de track is chosen.
    for (const auto *track : candidates) {
        for (const QString &language : languages) {
            if (startsWithLanguage(track->languageCode, language))
                return track->id;
        }
    }
    return std::nullopt;
}

// Tries the system languages if the setting asks for them, then the track marked as default, then
// the first. Only a video without audio tracks gets none.
std::optional<QString> resolveAudioTrackId(const ParsedVideoInfo &info, const platform::SettingsStore &settings) {
    if (info.audioTracks.isEmpty())
        return std::nullopt;
    if (settings.stringValue(QStringLiteral("defaultAudioTrack"), QStringLiteral("system")) == QLatin1String("system")) {
        // Here the languages form the outer loop, so the most preferred language wins wherever its
        // track stands in the list.
        for (const QString &language : preferredBaseLanguages()) {
            for (const auto &track : info.audioTracks) {
                if (startsWithLanguage(track.trackId, language))
                    return track.id;
            }
        }
    }
    for (const auto &track : info.audioTracks) {
        if (track.isDefault)
            return track.id;
    }
    return info.audioTracks.first().id;
}

// Joins title, quality, audio and subtitle names with hyphens; an id that matches nothing adds no
// part. "A/B" with "1080p" and "English" becomes "A_B-1080p-English".
QString descriptiveFileName(const ParsedVideoInfo &info, const QList<VideoQuality> &qualities, const QString &qualityId,
                            const std::optional<QString> &audioTrackId, const std::optional<QString> &subtitleId) {
    QStringList parts{info.title};
    for (const auto &quality : qualities) {
        if (quality.id == qualityId) {
            parts.append(quality.label);
            break;
        }
    }
    if (audioTrackId) {
        for (const auto &track : info.audioTracks) {
            if (track.id == *audioTrackId) {
                parts.append(track.trackName);
                break;
            }
        }
    }
    if (subtitleId) {
        // The flag spans both lists, so an id present in each adds its language name once.
        bool found = false;
        for (const auto *list : {&info.subtitles, &info.automaticCaptions}) {
            for (const auto &track : *list) {
                if (!found && track.id == *subtitleId) {
                    parts.append(track.languageName);
                    found = true;
                }
            }
        }
    }
    // Empty parts are removed before joining, as they would leave doubled or dangling hyphens.
    parts.removeAll(QString());
    static const QRegularExpression kUnsafe(QStringLiteral("[/\\\\:*?\"<>|]"));
    return parts.join(QLatin1Char('-')).replace(kUnsafe, QStringLiteral("_"));
}

} // namespace

DownloadTaskCreationRequest makeTaskCreationRequest(const ParsedVideoInfo &info, const QString &rawInput,
                                                    const platform::SettingsStore &settings) {
    DownloadTaskCreationRequest request;
    request.format = resolveInitialFormat(info, settings);
    const auto byContainer = info.qualitiesByContainer.constFind(request.format);
    // A container without its own list uses the video's general one. The same list then serves the
    // choice of quality and the lookup of its label.
    const QList<VideoQuality> &qualities =
        byContainer != info.qualitiesByContainer.cend() ? *byContainer : info.qualities;
    request.qualityId = resolvePreferredQuality(qualities, settings);
    request.subtitleId = resolveSubtitleId(info, settings);
    request.audioTrackId = resolveAudioTrackId(info, settings);
    request.fileName = descriptiveFileName(info, qualities, request.qualityId, request.audioTrackId, request.subtitleId);
    request.currentRawInput = rawInput;
    return request;
}

} // namespace tarvio::DownloadPreviewDefaults
