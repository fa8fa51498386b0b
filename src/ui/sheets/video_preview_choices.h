#pragma once

#include "sites/download_task_creation_request.h"
#include "sites/parsed_video_info.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {
namespace platform {
class SettingsStore;
}

namespace ui {

// One entry of a choice control: the text shown and the value the selection takes.
struct PopUpItem {
    QString title;
    QString tag;
    friend bool operator==(const PopUpItem &, const PopUpItem &) = default;
};

// The state and rules of the video preview: what the container, quality, subtitle and audio
// pickers offer and under which titles, what is chosen at the start (the user's defaults) and
// after a change, the output file name rebuilt from the choices, and the paths the sheet builds
// from that name. No widget, no network, no disk: the sheet shows it and tests drive it
// directly. Main thread (it reads the settings store when a choice changes).
//
// Selections: `selectedFormat` a container ("mp4", "webm"); `selectedQuality` a VideoQuality id,
// empty when the container offers none; `selectedSubtitle` a SubtitleTrack id or "none";
// `selectedAudioTrack` an AudioTrackOption id, or "auto" for a page without audio tracks.
class VideoPreviewChoices {
public:
    // Takes the initial choices from the user's defaults ("defaultVideoFormat",
    // "defaultQuality", "defaultSubtitle", "defaultAudioTrack") and builds the file name.
    // `preferredLanguages` decide the default subtitle and audio track (the system's when
    // absent).
    VideoPreviewChoices(ParsedVideoInfo info, const platform::SettingsStore &settings,
                        std::optional<QStringList> preferredLanguages = std::nullopt);

    [[nodiscard]] const ParsedVideoInfo &info() const { return m_info; }
    [[nodiscard]] const QString &fileName() const { return m_fileName; }
    [[nodiscard]] const QString &selectedFormat() const { return m_selectedFormat; }
    [[nodiscard]] const QString &selectedQuality() const { return m_selectedQuality; }
    [[nodiscard]] const QString &selectedSubtitle() const { return m_selectedSubtitle; }
    [[nodiscard]] const QString &selectedAudioTrack() const { return m_selectedAudioTrack; }

    // A text typed into the file-name field; kept until a selection changes.
    void setFileName(const QString &fileName) { m_fileName = fileName; }
    // A new container selects the preferred quality of its own list (the previous quality is
    // not kept) and rebuilds the file name. Each setter returns whether the value changed; an
    // unchanged value rebuilds nothing, so a typed name survives.
    bool setSelectedFormat(const QString &format);
    bool setSelectedQuality(const QString &qualityId);
    bool setSelectedSubtitle(const QString &subtitleId);
    bool setSelectedAudioTrack(const QString &audioTrackId);

    // Containers of the video formats, in order of first appearance, each once.
    [[nodiscard]] QStringList uniqueContainers() const;
    // The quality list of the selected container, else the page's general list.
    [[nodiscard]] const QList<VideoQuality> &currentQualities() const;
    // The selected quality when the current list holds it.
    [[nodiscard]] std::optional<VideoQuality> currentQuality() const;

    // "MP4" for mp4 ...
    [[nodiscard]] QList<PopUpItem> containerItems() const;
    // "1080p · H.264 · 2.5Mbps · 812.3 MB [WEB]" ...
    [[nodiscard]] QList<PopUpItem> qualityItems() const;
    // "No subtitle" first, then the offered tracks; plus the track chosen at the start when it
    // is not among them (an automatic caption beside manual subtitles), so the picker always
    // shows what will be downloaded.
    [[nodiscard]] QList<PopUpItem> subtitleItems() const;
    // One item per audio track: name, codec, bitrate, a star for the default track.
    [[nodiscard]] QList<PopUpItem> audioItems() const;
    // Whether the subtitle picker is shown (there is a track to offer).
    [[nodiscard]] bool hasSubtitleChoice() const;

    // The manual subtitles when there are any, else the automatic captions that are not
    // machine translations.
    [[nodiscard]] static QList<SubtitleTrack> displayedSubtitleChoices(const ParsedVideoInfo &info);

    // The codec name and bitrate (bits per second) of the audio the planner would take for the
    // track in the selected container; nothing when the track has no audio-only format.
    struct AudioCodecInfo {
        QString codec;
        std::optional<qint64> bitrate;
        friend bool operator==(const AudioCodecInfo &, const AudioCodecInfo &) = default;
    };
    [[nodiscard]] std::optional<AudioCodecInfo> resolvedAudioCodecInfo(const QString &trackId) const;

    // The quality to select in `qualities` by the "defaultQuality" setting.
    [[nodiscard]] QString resolvePreferredQuality(const QList<VideoQuality> &qualities) const;

    // What the download hands on: absent for "none", absent for "auto" or a page without audio
    // tracks.
    [[nodiscard]] std::optional<QString> subtitleIdForDownload() const;
    [[nodiscard]] std::optional<QString> audioTrackIdForDownload() const;
    // The five choices as a task request (the raw input left empty for the presenter).
    [[nodiscard]] DownloadTaskCreationRequest downloadRequest() const;

    // The file the download will write in `downloadFolder`: the name made safe by the manager's
    // file-name rule (one path component, whatever was typed or came from the page's title)
    // with the container as extension ("mp4" when empty).
    [[nodiscard]] QString targetPath(const QString &downloadFolder) const;

    // Whether the page carries a parse report in both forms.
    [[nodiscard]] bool canExportParseReport() const;
    // The name proposed for a saved report: "<site>-<id>-parse-report.md".
    [[nodiscard]] QString proposedReportFileName() const;

    // Thumbnail addresses in trying order: `thumbnailUrl`, then the thumbnails by preference
    // (higher first, equal ones in list order), each address once.
    [[nodiscard]] static QStringList thumbnailCandidates(const ParsedVideoInfo &info);

    // "0:00", "59:59", "1:00:00".
    [[nodiscard]] static QString formatDuration(qint64 seconds);

private:
    void regenerateFileName();

    ParsedVideoInfo m_info;
    const platform::SettingsStore &m_settings;
    QString m_fileName;
    QString m_selectedFormat;
    QString m_selectedQuality;
    QString m_selectedSubtitle;
    QString m_selectedAudioTrack;
    // The track chosen at the start that the subtitle list does not offer.
    std::optional<SubtitleTrack> m_unlistedSubtitle;
};

} // namespace ui
} // namespace tarvio
