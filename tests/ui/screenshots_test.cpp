// Renders the main window with tasks in every state (also with the search panel open), the
// parsing views, the delete prompt, the detail view and the settings' folder pop-up (closed and
// open), in the light and the dark theme, in English and in Simplified Chinese, into the build
// tree's screenshots folder, so they can be looked at after a test run.
#include "ui/main_window.h"

#include "extractor/ytdlp_document_mapping.h"

#include "storage/localization.h"
#include "ui/sheets/delete_files_prompt.h"
#include "ui/download_list_screen.h"
#include "ui/settings/download_path_picker.h"
#include "ui/settings/general_settings_view.h"
#include "ui/sheets/parsing_error_view.h"
#include "ui/sheets/parsing_progress_view.h"
#include "ui/list/search_filter_panel.h"
#include "ui/settings/settings_content_view.h"
#include "ui/settings/settings_pop_up.h"
#include "ui/list/task_detail_view.h"
#include "ui/list/thumbnail_loader.h"
#include "ui/sheets/video_preview_sheet.h"
#include "window_fixture.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QMessageBox>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QStyle>

namespace tarvio::ui {
namespace {

using tarvio::test::waitUntil;

// One combination the suite runs under. Both strings serve twice: the fixture hands them to
// Localization and the settings, and save() puts them into the picture's file name. They point at
// string literals, so the pointers stay valid for the whole run.
struct Look {
    const char *language;
    const char *theme;
};

// Puts the process into one language and one theme for the length of a test. The constructor sets
// this up before a test body creates its widgets, and the destructor puts the theme and the
// language source back, because both are set through static calls that would otherwise carry over
// into the next test.
class ScreenshotsTest : public test::WindowTest, public ::testing::WithParamInterface<Look> {
protected:
    // Order matters twice here: the language source is in place before Localization is reset, and
    // the theme is stored before applyTheme reads it back from the settings. The lambda holds its
    // own copy of the language, since it is called after the constructor has returned. The result
    // of mkpath is not checked; a folder that could not be made shows up as a failed write in
    // save().
    ScreenshotsTest() {
        const QString language = QString::fromLatin1(GetParam().language);
        Localization::setPreferredLanguagesProviderForTesting([language] { return QStringList{language}; });
        Localization::resetForTesting();
        manager().settings().setAppTheme(QString::fromLatin1(GetParam().theme));
        MainWindow::applyTheme(manager().settings().appTheme());
        QDir().mkpath(QStringLiteral(TARVIO_SCREENSHOT_DIR));
    }
    ~ScreenshotsTest() override {
        MainWindow::applyTheme(QStringLiteral("system"));
        Localization::setPreferredLanguagesProviderForTesting({});
        Localization::resetForTesting();
    }

    // Draws the widget itself into a pixmap, so windows lying over it are not in the picture and a
    // pop-up has to be passed in on its own. The assertions return from this helper alone: a
    // failed shot marks the test as failed, but the test body goes on to its next picture.
    void save(QWidget &widget, const QString &name) {
        // Layouts and scroll ranges settle on the event loop.
        QCoreApplication::processEvents();
        // The three parts are filled in together, name first: "main-window" in the dark Chinese
        // look becomes main-window-dark-zh-Hans.png. A later run writes to the same names and so
        // replaces the pictures.
        const QString path = QStringLiteral(TARVIO_SCREENSHOT_DIR "/%1-%2-%3.png")
                                 .arg(name, QString::fromLatin1(GetParam().theme), QString::fromLatin1(GetParam().language));
        const QPixmap shot = widget.grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(path)) << path.toStdString();
    }

    // A 16:9 picture standing in for a video's cover.
    QString coverImage() {
        // 640 by 360 keeps the 16:9 shape. The picture is drawn here so that the test needs no
        // image file of its own.
        QImage image(640, 360, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient sky(0, 0, 0, 360);
        sky.setColorAt(0, QColor(255, 170, 90));
        sky.setColorAt(1, QColor(90, 60, 140));
        painter.fillRect(image.rect(), sky);
        painter.setBrush(QColor(40, 30, 60));
        painter.setPen(Qt::NoPen);
        // The outline starts at the bottom left corner, rises to peaks at (220, 150) and (500,
        // 190) and ends at the bottom right, so the closing edge runs along the lower border.
        painter.drawPolygon(QPolygon({QPoint(0, 360), QPoint(220, 150), QPoint(380, 290), QPoint(500, 190), QPoint(640, 330),
                                      QPoint(640, 360)}));
        // Painting ends before the image is written, so the file holds the finished drawing.
        painter.end();
        const QString path = m_services.path(QStringLiteral("cover.png"));
        EXPECT_TRUE(image.save(path));
        return path;
    }

    // Fills the list model directly, without parsing or storing anything. Tests pick rows by
    // index, so the order of the samples is part of their contract: changing it means changing
    // those indices too.
    void addSampleTasks() {
        struct Sample {
            const char *name;
            DownloadState state;
            double progress;
            // Waits to try its transfer again after a 404.
            bool retrying = false;
        };
        // Rows are inserted at the top, so the list shows the samples in reverse: of the six,
        // sample n ends up at index 5 - n. The failed podcast is therefore items()[0], the waiting
        // image items()[1] and the timelapse items()[3].
        const Sample samples[] = {
            {"Evening concert recording.mp4", DownloadState::completed, 1.0},
            {"Conference keynote 2024.mp4", DownloadState::downloading, 0.27, true},
            {"Mountain timelapse 4K.webm", DownloadState::downloading, 0.42},
            {"Lecture 07 - Linear algebra.mp4", DownloadState::paused, 0.63},
            {"ubuntu-24.04-desktop-amd64.iso", DownloadState::waiting, 0.0},
            {"Podcast episode 112.m4a", DownloadState::failed, 0.18},
        };
        const QString cover = coverImage();
        for (const auto &sample : samples) {
            DownloadItem item;
            item.fileName = QString::fromUtf8(sample.name);
            // The remainder keeps the number below 100000, giving a short address that follows
            // from the file name.
            item.url = QStringLiteral("https://media.example/watch?v=") + QString::number(qHash(item.fileName) % 100000);
            item.totalBytes = 260'676'198;  // 248.6 MB
            item.state = sample.state;
            item.progress = sample.progress;
            // The byte count is derived from the fraction so that the two agree in the row: 0.42
            // of 248.6 MB gives 109,483,917 bytes. The other states keep the item's default count,
            // the completed one included.
            if (sample.state == DownloadState::downloading || sample.state == DownloadState::paused)
                item.downloadedBytes = static_cast<qint64>(sample.progress * 248.6 * 1024 * 1024);
            if (sample.state == DownloadState::downloading) {
                item.activity = RowActivity::transfer;
                item.bytesPerSecond = 3'355'443;  // 3.2 MB/s
            }
            // The waiting sample goes without media details, which gives the pictures a row that
            // has none next to rows with site, format, codecs and a duration of 3725 s, or
            // 1:02:05.
            if (sample.state != DownloadState::waiting) {
                item.siteName = QStringLiteral("youtube");
                item.videoFormat = QStringLiteral("mp4");
                item.qualityLabel = QStringLiteral("1080p");
                item.videoCodec = QStringLiteral("H.264");
                item.audioCodec = QStringLiteral("AAC");
                item.videoClientId = QStringLiteral("android_vr");
                item.durationSeconds = 3725;
            }
            if (sample.state == DownloadState::completed || sample.state == DownloadState::downloading)
                item.thumbnailPath = cover;
            if (sample.state == DownloadState::failed)
                item.failureReason = TaskFailureReason{QStringLiteral("failure.httpStatus"), {QStringLiteral("HTTP 404")}};
            // Comes after the block for downloading items on purpose: the retrying sample is in
            // that state too, and its transfer activity has to be replaced by none. Its state
            // stays downloading, with the retry details alongside.
            if (sample.retrying) {
                item.activity = RowActivity::none;
                item.retry = TaskRetry{3, 10, {QStringLiteral("retry.httpStatus"), {QStringLiteral("404")}}, 0};
            }
            manager().itemsModel()->insertAtTop(item);
        }
    }
};

// Takes the pictures in one pass. The main window is fed by the sample rows, while the sheets are
// built separately with made-up data and shown without a parse or a download behind them. Steps
// that read rows by index have to stay above the call that empties the list.
TEST_P(ScreenshotsTest, SavesTheWindowAndItsSheets) {
    addSampleTasks();
    MainWindow window(manager());
    window.resize(1200, 800);
    window.show();
    QCoreApplication::processEvents();
    // Index 1 is the waiting task. The item is copied, so the variable does not depend on the
    // model afterwards.
    const DownloadItem selected = manager().items()[1];
    manager().setSelectedItems({selected.id});
    save(window, QStringLiteral("main-window"));

    window.screen()->setSearchPanelShown(true);
    // The panel is grabbed once it has its full width; a shot taken right after the call could
    // catch it part of the way open.
    ASSERT_TRUE(waitUntil([&] { return window.screen()->searchPanel()->width() == SearchFilterPanel::kWidth; }));
    save(window, QStringLiteral("search-panel"));
    window.screen()->setSearchPanelShown(false);

    ParsingProgressView progress;
    // The last two steps have their placeholders filled here, with a site name and a number of
    // seconds, so the picture shows finished sentences.
    progress.setState(QStringLiteral("https://media.example/watch?v=dQw4"), QStringLiteral("clipboard"),
                      {L(QStringLiteral("parse.step.prepareHelper")), L(QStringLiteral("parse.step.startHelper")),
                       L(QStringLiteral("parse.step.loginCheck")).arg(QStringLiteral("YouTube")),
                       L(QStringLiteral("parse.step.waitingSeconds")).arg(3)});
    progress.show();
    save(progress, QStringLiteral("parsing-progress"));

    ParsingErrorView error;
    error.setError(ParseNotice{ParseNotice::Code::unsupportedSite});
    error.show();
    save(error, QStringLiteral("parsing-error"));

    // The downloading task, whose cover is cached.
    const DownloadItem shown = manager().items()[3];
    // Guards the index above: if the samples are reordered, the test stops here instead of saving
    // a picture of the wrong task.
    ASSERT_EQ(shown.state, DownloadState::downloading);
    DownloadTaskRecord record;
    record.rawInput = shown.url;
    record.url = QStringLiteral("https://cdn.media.example/videos/") + shown.fileName;
    record.siteName = QStringLiteral("youtube");
    record.title = shown.fileName;
    record.author = QStringLiteral("Media Example");
    record.fileName = shown.fileName;
    record.md5 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    record.createdAt = 1765800000.0;
    // Declared before the two detail views that use it, so it is destroyed after them.
    ThumbnailLoader thumbnails(m_services.services());
    TaskDetailView detail(shown, record, manager().settings().downloadPath(), thumbnails);
    detail.show();
    save(detail, QStringLiteral("task-detail"));

    // The failed task: why it failed, and where its file was to be saved.
    const DownloadItem failed = manager().items()[0];
    ASSERT_EQ(failed.state, DownloadState::failed);
    // Starts from the other task's record and changes what the failed one needs: its own input and
    // file name, and no checksum.
    DownloadTaskRecord failedRecord = record;
    failedRecord.rawInput = failed.url;
    failedRecord.fileName = failed.fileName;
    failedRecord.md5.reset();
    TaskDetailView failedDetail(failed, failedRecord, manager().settings().downloadPath(), thumbnails);
    failedDetail.show();
    save(failedDetail, QStringLiteral("task-detail-failed"));

    manager().removeAllItems();
    DeleteFilesPrompt prompt(manager());
    prompt.show();
    save(prompt, QStringLiteral("delete-prompt"));

    // The folder pop-up with folders deeper than it is wide: the closed pop-up and its menu.
    manager().settings().setRecentDownloadPaths({QStringLiteral("/home/alex/Videos/Conference talks/2025 Autumn season/Keynotes"),
                                      QStringLiteral("/home/alex/Downloads")});
    // The chosen folder is also the first of the recent ones. Both settings are written before the
    // settings view is built, so the view starts out with them.
    manager().settings().setDownloadPath(QStringLiteral("/home/alex/Videos/Conference talks/2025 Autumn season/Keynotes"));
    SettingsContentView settings(manager());
    settings.resize(715, 715);
    settings.show();
    save(settings, QStringLiteral("settings-folder"));
    auto *general = settings.findChild<GeneralSettingsView *>();
    ASSERT_NE(general, nullptr);
    SettingsPopUp *folders = general->pathPicker()->popUp();
    folders->showPopup();
    // The list of an open pop-up lives in a top-level window of its own, which a grab of the
    // settings view would not contain. That window is what gets waited for and saved.
    QWidget *menu = folders->view()->window();
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    save(*menu, QStringLiteral("settings-folder-menu"));
    folders->hidePopup();
}

// An alert over a sheet wears the window's theme, also where the platform's theme gives message
// boxes a palette of their own (here a light one, as a light desktop would).
TEST_P(ScreenshotsTest, AnAlertOverASheetWearsTheWindowsTheme) {
    QApplication::setPalette(QApplication::style()->standardPalette(), "QMessageBox");
    // A single format that carries both a video and an audio codec, so one file is enough for the
    // download.
    const QJsonObject document{
        {QStringLiteral("id"), QStringLiteral("clip1")},
        {QStringLiteral("title"), QStringLiteral("Harbour at dusk")},
        {QStringLiteral("webpage_url"), QStringLiteral("https://media.example/watch/clip1")},
        {QStringLiteral("formats"),
         QJsonArray{QJsonObject{{QStringLiteral("format_id"), QStringLiteral("720")},
                                {QStringLiteral("url"), QStringLiteral("https://cdn.media.example/720.mp4")},
                                {QStringLiteral("ext"), QStringLiteral("mp4")},
                                {QStringLiteral("vcodec"), QStringLiteral("avc1")},
                                {QStringLiteral("acodec"), QStringLiteral("mp4a")},
                                {QStringLiteral("height"), 720},
                                {QStringLiteral("width"), 1280}}}},
    };
    const ParsedVideoInfo page = YTDLPJSONBridge::buildParsedVideoInfo(
        QStringLiteral("generic"), QStringLiteral("https://media.example/watch/clip1"), document);
    const QString folder = m_services.path(QStringLiteral("downloads"));
    VideoPreviewSheet sheet(page, manager().services(), folder);
    sheet.show();
    // The file is there already: the download asks first.
    ASSERT_TRUE(QDir().mkpath(folder));
    // The sheet is asked for the path it would save to, so the file lies exactly where the
    // download would go whatever name the sheet composes. It stays empty: being there is enough to
    // bring up the question.
    QFile existing(sheet.choices().targetPath(folder));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    sheet.requestDownload();
    // The alert has to exist as soon as requestDownload() returns; its appearance on screen may
    // take a few turns of the event loop.
    QMessageBox *alert = sheet.overwriteAlert();
    ASSERT_NE(alert, nullptr);
    ASSERT_TRUE(waitUntil([&] { return alert->isVisible(); }));
    const bool dark = QString::fromLatin1(GetParam().theme) == QLatin1String("dark");
    // Lightness runs from 0 for black to 255 for white, so 128 splits the range in the middle.
    // Background and text must fall on opposite sides: in the dark look the window colour is below
    // it and the label text is not.
    const auto isDark = [](const QColor &color) { return color.lightness() < 128; };
    EXPECT_EQ(isDark(alert->palette().color(QPalette::Window)), dark);
    for (const QLabel *label : alert->findChildren<QLabel *>())
        EXPECT_EQ(isDark(label->palette().color(QPalette::WindowText)), !dark) << label->text().toStdString();
    const QImage shot = alert->grab().toImage();
    // The palette tells what was asked for, this pixel what was painted. It lies two pixels in
    // from the left edge and near the bottom, away from the text; in an alert 200 pixels high it
    // is (2, 197).
    EXPECT_EQ(isDark(shot.pixelColor(2, shot.height() - 3)), dark);
    save(*alert, QStringLiteral("overwrite-alert"));
    alert->close();
}

// The function builds the last part of the test's name. Hyphens are not allowed there, so
// "zh-Hans" cannot be used as it is; first letters decide instead, and Look{"zh-Hans", "dark"}
// becomes ChineseDark. Names must be unique within the suite, so a further language or theme needs
// a case of its own here.
INSTANTIATE_TEST_SUITE_P(Looks, ScreenshotsTest,
                         ::testing::Values(Look{"en", "light"}, Look{"zh-Hans", "light"}, Look{"en", "dark"},
                                           Look{"zh-Hans", "dark"}),
                         [](const auto &info) {
                             return std::string(info.param.language[0] == 'e' ? "English" : "Chinese") +
                                    (info.param.theme[0] == 'd' ? "Dark" : "Light");
                         });

} // namespace
} // namespace tarvio::ui
