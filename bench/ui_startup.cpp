// Start-up of the window on a store of many tasks: fills a task store in a temporary folder
// with TASKS rows, then times the making of the manager and the main window until the window is
// shown with its list laid out and scrolled from top to bottom and back, and prints
// "tasks=<n> rows=<list rows> seconds=<s> rss_mib=<after> rss_growth_mib=<growth>".
// Runs on the offscreen platform unless a platform is chosen.
// Usage: ui_startup [TASKS]   (default 10000)
#include "bench_support.h"
#include "manager/download_manager.h"
#include "manager/state/download_manager_options.h"
#include "ui/download_list_screen.h"
#include "ui/main_window.h"
#include "ui/list/task_list_view.h"

#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace tarvio;

namespace {

DownloadTaskRecord row(int n) {
    DownloadTaskRecord row;
    row.rawInput = QStringLiteral("https://video.example/watch?v=%1").arg(n);
    row.url = QStringLiteral("https://media.example/%1/video.mp4").arg(n);
    row.siteName = n % 3 == 0 ? QStringLiteral("direct_http") : QStringLiteral("youtube");
    row.title = QStringLiteral("A video with a title of ordinary length, number %1").arg(n);
    row.author = QStringLiteral("Some channel");
    row.duration = 600;
    row.fileName = QStringLiteral("video-%1.mp4").arg(n);
    row.fileSize = 50'000'000 + n;
    row.selectedFormat = QStringLiteral("mp4");
    row.selectedQuality = QStringLiteral("1080p");
    row.selectedVideoCodec = QStringLiteral("H.264 2.5Mbps");
    row.selectedAudioCodec = QStringLiteral("AAC 128kbps");
    return row;
}

} // namespace

int main(int argc, char **argv) {
    bench::OffscreenArguments arguments(argc, argv);
    QApplication app(arguments.count(), arguments.values());
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 10'000;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;

    CoreServices services = bench::temporaryServices(dir);
    services.settings->setValue(QStringLiteral("autoStart"), false);
    services.settings->setValue(QStringLiteral("downloadPath"), dir.filePath(QStringLiteral("downloads")));

    std::fprintf(stderr, "storing %d tasks\n", tasks);
    (void)services.taskStore->beginBatch();
    for (int n = 0; n < tasks; ++n) {
        const auto id = services.taskStore->insertTask(row(n));
        if (!id) {
            std::fprintf(stderr, "insert failed: %s\n", qPrintable(id.error().description()));
            return 1;
        }
        if (n % 4 != 0)
            (void)services.taskStore->updateStatus(*id, n % 4 == 1 ? QStringLiteral("completed") : QStringLiteral("paused"));
    }
    (void)services.taskStore->commitBatch();

    const double rssBefore = bench::statusMiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    DownloadManager::Options options;
    options.prepareNotifications = false;
    DownloadManager manager(services, options);
    ui::MainWindow window(manager);
    window.show();
    QCoreApplication::processEvents();
    QScrollBar *scroll = window.screen()->listView()->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    QCoreApplication::processEvents();
    scroll->setValue(0);
    QCoreApplication::processEvents();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rssAfter = bench::statusMiB("VmRSS");
    const int rows = window.screen()->listView()->model()->rowCount();
    std::printf("tasks=%d rows=%d seconds=%.3f rss_mib=%.1f rss_growth_mib=%.1f\n", tasks, rows, seconds, rssAfter,
                rssAfter - rssBefore);
    return rows == tasks ? 0 : 1;
}
