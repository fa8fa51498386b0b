#pragma once

#include "sites/download_task_creation_request.h"
#include "sites/parsed_video_info.h"
#include "storage/core_services.h"
#include "storage/user_facing_error_message.h"
#include "ui/sheets/video_preview_choices.h"

#include <QFileDialog>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QFrame;
class QLabel;
class QLineEdit;

namespace tarvio::ui {

class ActionButton;
class FixedWidthPopUp;

// How a video preview sheet makes its choices and fetches its thumbnail.
struct VideoPreviewSheetOptions {
    // Languages for the default subtitle and audio track; the system's when absent.
    std::optional<QStringList> preferredLanguages;
    // Thumbnail addresses starting "http://" are fetched over https (pages list plain
    // addresses that the sites serve over TLS too).
    bool upgradeThumbnailToHttps = true;
};

// The sheet content in which the user decides what to download from a parsed video page: the
// thumbnail, title and details of the page, the extractor's warnings, the output file name and
// the container, quality, subtitle and audio pickers (rules in VideoPreviewChoices). The
// download button checks the download folder for a file of the same name, asks before
// replacing it, and then announces the choices; the sheet creates no task and does not close
// itself. It can also save the page's parse report (Markdown, and JSON beside it). Main
// thread only; the thumbnail is fetched on the worker pool and shown when it arrives.
class VideoPreviewSheet final : public QWidget {
    Q_OBJECT

public:
    using Options = VideoPreviewSheetOptions;

    static constexpr int kWidth = 680;
    static constexpr int kHeight = 480;

    // `downloadFolder` is where the task will write its file (the manager's download folder).
    VideoPreviewSheet(ParsedVideoInfo info, const CoreServices &services, QString downloadFolder,
                      Options options = {}, QWidget *parent = nullptr);
    ~VideoPreviewSheet() override;

    [[nodiscard]] const VideoPreviewChoices &choices() const { return m_choices; }

    // The download button: asks first when the target file exists, else announces at once.
    void requestDownload();
    // Writes the parse report to `path` and the JSON report beside it (same name, extension
    // "json"); the name is made safe first. On failure shows the export-failure alert and
    // returns false.
    bool exportParseReportTo(const QString &path);

    // For tests and screenshots: the parts of the sheet.
    [[nodiscard]] QLineEdit *fileNameField() const { return m_fileNameField; }
    [[nodiscard]] FixedWidthPopUp *formatPicker() const { return m_formatPicker; }
    [[nodiscard]] FixedWidthPopUp *qualityPicker() const { return m_qualityPicker; }
    [[nodiscard]] FixedWidthPopUp *subtitlePicker() const { return m_subtitlePicker; }
    [[nodiscard]] FixedWidthPopUp *audioPicker() const { return m_audioPicker; }
    [[nodiscard]] ActionButton *cancelButton() const { return m_cancelButton; }
    [[nodiscard]] ActionButton *exportButton() const { return m_exportButton; }
    [[nodiscard]] ActionButton *downloadButton() const { return m_downloadButton; }
    [[nodiscard]] QLabel *sizeLabel() const { return m_sizeText; }
    [[nodiscard]] QFrame *warningsBox() const { return m_warningsBox; }
    [[nodiscard]] QWidget *subtitleAudioRow() const { return m_thirdRow; }
    // The open alerts and save panel, or null.
    [[nodiscard]] QMessageBox *overwriteAlert() const { return m_overwriteAlert; }
    [[nodiscard]] QMessageBox *exportErrorAlert() const { return m_exportErrorAlert; }
    [[nodiscard]] QFileDialog *saveReportPanel() const { return m_savePanel; }
    [[nodiscard]] bool hasThumbnail() const { return !m_thumbnailImage.isNull(); }

signals:
    // The user confirmed: the file name as shown (not cleaned), the container, the quality id
    // (empty when the container has none), the subtitle and the audio track (absent for none).
    // The raw input is left empty for the presenter to fill.
    void downloadRequested(const tarvio::DownloadTaskCreationRequest &request);
    void cancelRequested();

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildMediaRow();
    QFrame *buildWarningsBox();
    QWidget *buildOptions();
    QWidget *buildFooter();
    void refresh();
    void showOverwriteAlert();
    void openSaveReportPanel();
    void showExportError(UserFacingErrorCode code);
    void loadThumbnail();
    void loadThumbnailFromCandidates(const QStringList &candidates, int index);
    void setThumbnail(const QImage &image);

    VideoPreviewChoices m_choices;
    const CoreServices &m_services;
    QString m_downloadFolder;
    Options m_options;
    QImage m_thumbnailImage;
    bool m_thumbnailRequested = false;

    QLabel *m_thumbnail = nullptr;
    QWidget *m_thumbnailPlaceholder = nullptr;
    QLabel *m_sizeText = nullptr;
    QWidget *m_sizeItem = nullptr;
    QFrame *m_warningsBox = nullptr;
    QLineEdit *m_fileNameField = nullptr;
    FixedWidthPopUp *m_formatPicker = nullptr;
    FixedWidthPopUp *m_qualityPicker = nullptr;
    FixedWidthPopUp *m_subtitlePicker = nullptr;
    FixedWidthPopUp *m_audioPicker = nullptr;
    QWidget *m_thirdRow = nullptr;
    ActionButton *m_cancelButton = nullptr;
    ActionButton *m_exportButton = nullptr;
    ActionButton *m_downloadButton = nullptr;
    // Cleared when they close (they delete themselves a little later).
    QPointer<QMessageBox> m_overwriteAlert;
    QPointer<QMessageBox> m_exportErrorAlert;
    QPointer<QFileDialog> m_savePanel;
};

} // namespace tarvio::ui
