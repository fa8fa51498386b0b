/*
 * Keeps what the user has picked for one parsed page and derives from it the picker entries, the
 * file name and the download request. The constructor resolves the defaults: the container first,
 * because the quality list depends on it, and the file name last, because it is built from the
 * selections. After that each selection setter stores its value and rebuilds the name, which
 * replaces a typed one. The item builders and request methods only read this state, so a caller
 * has to fetch the items again after a change.
 */
#include "ui/sheets/video_preview_choices.h"

#include "sites/download_preview_defaults.h"
#include "sites/file_name_rules.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "sites/download_planner.h"
#include "sites/inner_tube_client_config.h"
#include "sites/parse_report_file_exporter.h"
#include "storage/localization.h"
#include "ui/widgets/byte_text.h"

#include <algorithm>

namespace tarvio::ui {
namespace {

// Marker values that share a string with real ids. subtitleIdForDownload() and
// audioTrackIdForDownload() turn them into an absent value, so neither marker reaches a request as
// if it were a track id.
constexpr QLatin1String kNone("none");
constexpr QLatin1String kAuto("auto");

// Returns the first format with this id, or null. The pointer leads into `info.formats`, so it
// must not be kept beyond the life of that list or across a change to it.
const VideoStreamFormat *formatWithId(const ParsedVideoInfo &info, const QString &id) {
    for (const auto &format : info.formats) {
        if (format.id == id)
            return &format;
    }
    return nullptr;
}

// " [WEB]" for a format obtained through a known player client; nothing otherwise.
QString clientSuffix(const std::optional<QString> &clientId) {
    if (!clientId)
        return {};
    return QStringLiteral(" [") + InnerTubeClientConfig::clientCode(*clientId) + QLatin1Char(']');
}

// Accepts null, so the result of formatWithId() can be passed straight in: an id that matches no
// format just adds no suffix.
QString clientSuffix(const VideoStreamFormat *format) {
    if (!format || !format->runtimeMetadata)
        return {};
    return clientSuffix(format->runtimeMetadata->clientId);
}

// Only the category adds the "auto" mark; the client suffix goes last, after the mark.
QString subtitleTitle(const SubtitleTrack &track) {
    QString title = track.languageName;
    if (track.category == SubtitleCategory::automaticCaptions)
        title += QStringLiteral(" (") + L(QStringLiteral("preview.auto")) + QLatin1Char(')');
    return title + clientSuffix(track.extractorSourceId);
}

} // namespace

VideoPreviewChoices::VideoPreviewChoices(ParsedVideoInfo info, const platform::SettingsStore &settings,
                                         std::optional<QStringList> preferredLanguages)
    : m_info(std::move(info)), m_settings(settings) {
    // value_or() evaluates its argument either way, so the system languages are looked up even
    // when the caller passes a list.
    const QStringList languages = preferredLanguages.value_or(DownloadPreviewDefaults::systemPreferredLanguages());
    m_selectedFormat = DownloadPreviewDefaults::resolveInitialFormat(m_info, settings);
    // currentQualities() looks up m_selectedFormat, so the container has to be set before this
    // line.
    m_selectedQuality = resolvePreferredQuality(currentQualities());
    m_selectedSubtitle = DownloadPreviewDefaults::resolveDefaultSubtitleID(m_info, settings, languages);
    // Logs the resolver's own answer; the check below can still replace it with "none".
    platform::logLine(QStringLiteral("[Tarvio] 字幕选择: pref=%1 → resolved=%2")
                          .arg(settings.stringValue(QStringLiteral("defaultSubtitle"), QStringLiteral("system")),
                               m_selectedSubtitle));
    m_selectedAudioTrack = DownloadPreviewDefaults::resolveDefaultAudioTrackID(m_info, settings, languages);

    // The default may pick an automatic caption while manual subtitles are what the list
    // offers; that caption is then listed too, or the picker would read "no subtitle" while the
    // caption is downloaded.
    if (m_selectedSubtitle != kNone) {
        // Compares with the same list that subtitleItems() shows. Suppose the manual list holds
        // "en" and the default is the automatic "a.en": only "en" is offered, so "a.en" goes to
        // m_unlistedSubtitle and the picker gets three entries: no subtitle, "en", "a.en".
        const QList<SubtitleTrack> offered = displayedSubtitleChoices(m_info);
        const bool listed = std::any_of(offered.cbegin(), offered.cend(),
                                        [&](const SubtitleTrack &track) { return track.id == m_selectedSubtitle; });
        if (!listed) {
            // Manual subtitles are searched first and the first hit is kept, so an id present in
            // both lists gives the manual track.
            for (const auto *tracks : {&m_info.subtitles, &m_info.automaticCaptions}) {
                const auto found = std::find_if(tracks->cbegin(), tracks->cend(),
                                                [&](const SubtitleTrack &track) { return track.id == m_selectedSubtitle; });
                if (found != tracks->cend() && !m_unlistedSubtitle)
                    m_unlistedSubtitle = *found;
            }
            // An id that names no track at all downloads nothing: say so.
            if (!m_unlistedSubtitle)
                m_selectedSubtitle = kNone;
        }
    }
    regenerateFileName();
}

// The container is stored before the quality is resolved, since currentQualities() reads it.
// Subtitle and audio track keep their selection. The value is not checked against
// uniqueContainers(); an unknown one falls back to the general quality list.
bool VideoPreviewChoices::setSelectedFormat(const QString &format) {
    if (format == m_selectedFormat)
        return false;
    m_selectedFormat = format;
    m_selectedQuality = resolvePreferredQuality(currentQualities());
    regenerateFileName();
    return true;
}

// The id is stored as given. If the current list lacks it, currentQuality() returns nothing.
bool VideoPreviewChoices::setSelectedQuality(const QString &qualityId) {
    if (qualityId == m_selectedQuality)
        return false;
    m_selectedQuality = qualityId;
    regenerateFileName();
    return true;
}

bool VideoPreviewChoices::setSelectedSubtitle(const QString &subtitleId) {
    if (subtitleId == m_selectedSubtitle)
        return false;
    m_selectedSubtitle = subtitleId;
    regenerateFileName();
    return true;
}

bool VideoPreviewChoices::setSelectedAudioTrack(const QString &audioTrackId) {
    if (audioTrackId == m_selectedAudioTrack)
        return false;
    m_selectedAudioTrack = audioTrackId;
    regenerateFileName();
    return true;
}

// Audio-only formats are passed over: mp4 video, webm audio, webm video, mp4 video gives mp4,
// webm.
QStringList VideoPreviewChoices::uniqueContainers() const {
    QStringList containers;
    for (const auto &format : m_info.formats) {
        if (format.hasVideo && !containers.contains(format.container))
            containers.append(format.container);
    }
    return containers;
}

// Returns a reference into m_info. The fallback is for a container without an entry; an entry with
// an empty list is returned as it is, and no quality can then be found.
const QList<VideoQuality> &VideoPreviewChoices::currentQualities() const {
    const auto byContainer = m_info.qualitiesByContainer.constFind(m_selectedFormat);
    return byContainer != m_info.qualitiesByContainer.cend() ? *byContainer : m_info.qualities;
}

std::optional<VideoQuality> VideoPreviewChoices::currentQuality() const {
    for (const auto &quality : currentQualities()) {
        if (quality.id == m_selectedQuality)
            return quality;
    }
    return std::nullopt;
}

// Only the title is in upper case. The tag keeps the original spelling, which is the key into
// qualitiesByContainer.
QList<PopUpItem> VideoPreviewChoices::containerItems() const {
    QList<PopUpItem> items;
    for (const QString &container : uniqueContainers())
        items.append({container.toUpper(), container});
    return items;
}

QList<PopUpItem> VideoPreviewChoices::qualityItems() const {
    QList<PopUpItem> items;
    for (const auto &quality : currentQualities()) {
        // A label without a translation key is shown as the page gave it.
        const auto labelKey = DownloadPlanner::translatedQualityLabelKey(quality.id, quality.label);
        QStringList parts{labelKey ? L(*labelKey) : quality.label};
        const VideoStreamFormat *video = formatWithId(m_info, quality.videoFormatId);
        // Codec and bitrate come from the quality's video format and are left out when that id
        // matches none; the label alone then stands for the entry.
        if (video) {
            parts.append(DownloadPreviewDefaults::shortCodecName(video->codec));
            if (auto bitrate = DownloadPreviewDefaults::formatBitrate(video->bitrate))
                parts.append(*bitrate);
        }
        // A total of 0 is left out instead of being shown as a size.
        if (quality.totalSize > 0)
            parts.append(ByteText::bytes(quality.totalSize));
        items.append({parts.join(QStringLiteral(" \u00b7 ")) + clientSuffix(video), quality.id});
    }
    return items;
}

QList<PopUpItem> VideoPreviewChoices::subtitleItems() const {
    QList<PopUpItem> items{{L(QStringLiteral("preview.noSubtitle")), kNone}};
    for (const auto &track : displayedSubtitleChoices(m_info))
        items.append({subtitleTitle(track), track.id});
    if (m_unlistedSubtitle)
        items.append({subtitleTitle(*m_unlistedSubtitle), m_unlistedSubtitle->id});
    return items;
}

// The "no subtitle" entry is always in the list, so a real choice starts at two.
bool VideoPreviewChoices::hasSubtitleChoice() const { return subtitleItems().size() > 1; }

// Titles depend on the selected container through resolvedAudioCodecInfo(), so they have to be
// rebuilt after a format change. That lookup takes `trackId`, while the item's tag is the option's
// `id`; the two must not be swapped.
QList<PopUpItem> VideoPreviewChoices::audioItems() const {
    QList<PopUpItem> items;
    for (const auto &track : m_info.audioTracks) {
        const auto resolved = resolvedAudioCodecInfo(track.trackId);
        QString title = track.trackName + QLatin1Char(' ') + (resolved ? resolved->codec : track.codec);
        // The bitrate of the resolved format wins over the one the track carries; with neither,
        // the title has no bitrate.
        std::optional<qint64> bitrate;
        if (resolved && resolved->bitrate)
            bitrate = resolved->bitrate;
        else if (track.bitrate >= 1)
            bitrate = track.bitrate;
        // Whole kilobits, rounded down: 129500 gives "129kbps".
        if (bitrate)
            title += QLatin1Char(' ') + QString::number(*bitrate / 1000) + QStringLiteral("kbps");
        if (track.isDefault)
            title += QStringLiteral(" \u2605");
        title += clientSuffix(formatWithId(m_info, track.formatId));
        items.append({title, track.id});
    }
    return items;
}

// Used by the constructor and by subtitleItems(), so that the test for an unlisted track and the
// visible list agree. Translated tracks are filtered from the automatic captions only.
QList<SubtitleTrack> VideoPreviewChoices::displayedSubtitleChoices(const ParsedVideoInfo &info) {
    if (!info.subtitles.isEmpty())
        return info.subtitles;
    QList<SubtitleTrack> captions;
    for (const auto &track : info.automaticCaptions) {
        if (!track.isTranslated)
            captions.append(track);
    }
    return captions;
}

// The answer follows the current container, with "mp4" standing in for an empty selection.
std::optional<VideoPreviewChoices::AudioCodecInfo> VideoPreviewChoices::resolvedAudioCodecInfo(const QString &trackId) const {
    const QString container = m_selectedFormat.isEmpty() ? QStringLiteral("mp4") : m_selectedFormat;
    const auto format = DownloadPlanner::resolvePreferredStandaloneAudioFormat(m_info.formats, trackId, container);
    if (!format)
        return std::nullopt;
    // Matched by substring, so a full codec string such as "mp4a.40.2" becomes "AAC". A string
    // that matches none of the names is shown unchanged.
    const QString source = format->acodec.value_or(format->codec);
    AudioCodecInfo result;
    if (source.contains(QLatin1String("mp4a")))
        result.codec = QStringLiteral("AAC");
    else if (source.contains(QLatin1String("opus")))
        result.codec = QStringLiteral("Opus");
    else if (source.contains(QLatin1String("vorbis")))
        result.codec = QStringLiteral("Vorbis");
    else
        result.codec = source;
    // `abr` is scaled by 1000 to bits per second: 128 becomes 128000. Without it the format's own
    // bitrate is used only if the format has no video; otherwise the bitrate stays absent and
    // audioItems() falls back to the track's.
    if (format->abr)
        result.bitrate = qint64(*format->abr) * 1000;
    else if (!format->hasVideo)
        result.bitrate = format->bitrate;
    return result;
}

// Reads the settings at each call, so a changed default takes effect at the next container change.
QString VideoPreviewChoices::resolvePreferredQuality(const QList<VideoQuality> &qualities) const {
    return DownloadPreviewDefaults::resolvePreferredQuality(qualities, m_settings);
}

std::optional<QString> VideoPreviewChoices::subtitleIdForDownload() const {
    if (m_selectedSubtitle == kNone)
        return std::nullopt;
    return m_selectedSubtitle;
}

std::optional<QString> VideoPreviewChoices::audioTrackIdForDownload() const {
    if (m_selectedAudioTrack == kAuto || m_info.audioTracks.isEmpty())
        return std::nullopt;
    return m_selectedAudioTrack;
}

// Leaves replaceExisting at its default; the sheet sets it once the user has agreed to overwrite.
DownloadTaskCreationRequest VideoPreviewChoices::downloadRequest() const {
    DownloadTaskCreationRequest request;
    request.fileName = m_fileName;
    request.format = m_selectedFormat;
    request.qualityId = m_selectedQuality;
    request.subtitleId = subtitleIdForDownload();
    request.audioTrackId = audioTrackIdForDownload();
    return request;
}

// Builds the path only and does not look at the disk; the sheet tests it for an existing file.
QString VideoPreviewChoices::targetPath(const QString &downloadFolder) const {
    return downloadFolder + QLatin1Char('/') + FileNameRules::outputFileName(m_fileName, m_selectedFormat);
}

// Both texts are needed because an export writes two files.
bool VideoPreviewChoices::canExportParseReport() const {
    return m_info.parseReportText && !m_info.parseReportText->isEmpty() && m_info.parseReportJson &&
           !m_info.parseReportJson->isEmpty();
}

QString VideoPreviewChoices::proposedReportFileName() const {
    return FileNameRules::outputFileName(
        ParseReportFileExporter::defaultBaseName(m_info.siteName, m_info.videoId), QStringLiteral("md"));
}

QStringList VideoPreviewChoices::thumbnailCandidates(const ParsedVideoInfo &info) {
    QStringList candidates;
    if (info.thumbnailUrl)
        candidates.append(*info.thumbnailUrl);
    // Sorts a copy, and stably: preferences 1, 5, 5 give the two fives in their list order, then
    // the 1. `thumbnailUrl` stays in front whatever the preferences are.
    QList<ThumbnailInfo> ordered = info.thumbnails;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ThumbnailInfo &a, const ThumbnailInfo &b) { return a.preference > b.preference; });
    for (const auto &thumbnail : ordered) {
        if (!candidates.contains(thumbnail.url))
            candidates.append(thumbnail.url);
    }
    return candidates;
}

QString VideoPreviewChoices::formatDuration(qint64 seconds) {
    // Hours appear from 3600 on: 75 gives "1:15", 3599 gives "59:59", 3661 gives "1:01:01". The
    // leading part is not padded.
    if (seconds < 3600)
        return QString::asprintf("%d:%02d", int((seconds % 3600) / 60), int(seconds % 60));
    return QString::asprintf("%lld:%02d:%02d", static_cast<long long>(seconds / 3600), int((seconds % 3600) / 60),
                             int(seconds % 60));
}

// Must run after the selections are stored, since it reads all four. Subtitle and audio go in as
// the download sees them, so "none" and "auto" count as absent. Any typed name is overwritten
// here, which is why the setters return early on an unchanged value.
void VideoPreviewChoices::regenerateFileName() {
    m_fileName = DownloadPreviewDefaults::richFileName(m_info, m_selectedQuality, m_selectedFormat,
                                                       audioTrackIdForDownload(), subtitleIdForDownload());
}

} // namespace tarvio::ui
