// Renders the main window with tasks in every state, the parsing views, the delete prompt, the
// detail view and the search panel, in English and in Simplified Chinese, into the build
// tree's screenshots folder, so they can be looked at after a test run.
#include "ui/main_window.h"

#include "storage/localization.h"
#include "ui/delete_files_prompt.h"
#include "ui/download_list_screen.h"
#include "ui/parsing_error_view.h"
#include "ui/parsing_progress_view.h"
#include "ui/search_filter_panel.h"
#include "ui/task_detail_view.h"
#include "window_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>

namespace tarvio::ui {
namespace {

using tarvio::test::waitUntil;

class ScreenshotsTest : public test::WindowTest, public ::testing::WithParamInterface<const char *> {
protected:
    ScreenshotsTest() {
        const QString language = QString::fromLatin1(GetParam());
        Localization::setPreferredLanguagesProviderForTesting([language] { return QStringList{language}; });
        Localization::resetForTesting();
        QDir().mkpath(QStringLiteral(TARVIO_SCREENSHOT_DIR));
    }
    ~ScreenshotsTest() override {
        Localization::setPreferredLanguagesProviderForTesting({});
        Localization::resetForTesting();
    }

    void save(QWidget &widget, const QString &name) {
        const QString path = QStringLiteral(TARVIO_SCREENSHOT_DIR "/%1-%2.png").arg(name, QString::fromLatin1(GetParam()));
        const QPixmap shot = widget.grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(path)) << path.toStdString();
    }

    void addSampleTasks() {
        struct Sample {
            const char *name;
            DownloadState state;
            double progress;
        };
        const Sample samples[] = {
            {"Evening concert recording.mp4", DownloadState::completed, 1.0},
            {"Mountain timelapse 4K.webm", DownloadState::downloading, 0.42},
            {"Lecture 07 - Linear algebra.mp4", DownloadState::paused, 0.63},
            {"ubuntu-24.04-desktop-amd64.iso", DownloadState::waiting, 0.0},
            {"Podcast episode 112.m4a", DownloadState::failed, 0.18},
        };
        for (const auto &sample : samples) {
            DownloadItem item;
            item.fileName = QString::fromUtf8(sample.name);
            item.url = QStringLiteral("https://media.example/watch?v=") + QString::number(qHash(item.fileName) % 100000);
            item.fileSize = QStringLiteral("248.6 MB");
            item.state = sample.state;
            item.progress = sample.progress;
            if (sample.state == DownloadState::downloading || sample.state == DownloadState::paused)
                item.downloadedBytes = static_cast<qint64>(sample.progress * 248.6 * 1024 * 1024);
            if (sample.state == DownloadState::downloading)
                item.speed = QStringLiteral("3.2 MB/s");
            if (sample.state != DownloadState::waiting) {
                item.siteName = QStringLiteral("youtube");
                item.videoFormat = QStringLiteral("mp4");
                item.qualityLabel = QStringLiteral("1080p");
                item.videoCodec = QStringLiteral("H.264");
                item.audioCodec = QStringLiteral("AAC");
                item.videoClientId = QStringLiteral("android_vr");
                item.durationSeconds = 3725;
            }
            manager().itemsModel()->insertAtTop(item);
        }
    }
};

TEST_P(ScreenshotsTest, SavesTheWindowAndItsSheets) {
    addSampleTasks();
    MainWindow window(manager());
    window.resize(1200, 800);
    window.show();
    QCoreApplication::processEvents();
    const DownloadItem &selected = manager().items()[1];
    manager().setSelectedItems({selected.id});
    save(window, QStringLiteral("main-window"));

    manager().setShowSearchSheet(true);
    ASSERT_TRUE(waitUntil([&] { return window.screen()->searchPanel()->width() == 300; }));
    save(window, QStringLiteral("search-panel"));
    manager().setShowSearchSheet(false);

    ParsingProgressView progress;
    progress.setState(QStringLiteral("https://media.example/watch?v=dQw4"), QStringLiteral("clipboard"),
                      {QStringLiteral("识别网站: youtube"), QStringLiteral("读取 Cookie"),
                       QStringLiteral("等待 tarvio_helper 返回信息 (3s)")});
    progress.show();
    save(progress, QStringLiteral("parsing-progress"));

    ParsingErrorView error;
    error.setError(L(QStringLiteral("error.unsupportedSite")));
    error.show();
    save(error, QStringLiteral("parsing-error"));

    manager().removeAllItems();
    DeleteFilesPrompt prompt(manager());
    prompt.show();
    save(prompt, QStringLiteral("delete-prompt"));

    DownloadTaskRecord record;
    record.rawInput = selected.url;
    record.url = QStringLiteral("https://cdn.media.example/videos/") + selected.fileName;
    record.siteName = QStringLiteral("youtube");
    record.title = selected.fileName;
    record.author = QStringLiteral("Media Example");
    record.fileName = selected.fileName;
    record.md5 = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
    record.createdAt = 1765800000.0;
    TaskDetailView detail(selected, record, manager().downloadPath());
    detail.show();
    save(detail, QStringLiteral("task-detail"));
}

INSTANTIATE_TEST_SUITE_P(Languages, ScreenshotsTest, ::testing::Values("en", "zh-Hans"),
                         [](const auto &info) { return info.param[0] == 'e' ? std::string("English") : std::string("Chinese"); });

} // namespace
} // namespace tarvio::ui
