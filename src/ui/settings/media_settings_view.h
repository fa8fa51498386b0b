#pragma once

#include <QWidget>

namespace tarvio {
class DownloadManager;
}

namespace tarvio::ui {

class SettingsPopUp;

// The Media tab of the settings window: the defaults a new download is prepared with
// (container, quality, subtitle, audio track) and the format of the embedded cover picture,
// each a pop-up bound both ways to the manager's text setting. No state of its own.
class MediaSettingsView final : public QWidget {
    Q_OBJECT

public:
    explicit MediaSettingsView(DownloadManager &manager, QWidget *parent = nullptr);

    [[nodiscard]] SettingsPopUp *formatPopUp() const { return m_format; }
    [[nodiscard]] SettingsPopUp *qualityPopUp() const { return m_quality; }
    [[nodiscard]] SettingsPopUp *subtitlePopUp() const { return m_subtitle; }
    [[nodiscard]] SettingsPopUp *audioTrackPopUp() const { return m_audioTrack; }
    [[nodiscard]] SettingsPopUp *coverFormatPopUp() const { return m_coverFormat; }

private:
    SettingsPopUp *m_format;
    SettingsPopUp *m_quality;
    SettingsPopUp *m_subtitle;
    SettingsPopUp *m_audioTrack;
    SettingsPopUp *m_coverFormat;
};

} // namespace tarvio::ui
