// The torrent file sheet on a torrent of many one-byte files: shows the sheet waiting for the
// file list, hands it FILES files (100 folders of FILES/100 files below the torrent's folder, as
// aria2 lists them), and times it until the list stands ready and painted with every file
// ticked. Meanwhile a 10 ms timer measures the main thread's longest stall. Then it unticks a
// folder, ticks everything, unticks everything, ticks everything again and answers "Download
// Selected" (the sorted list of every index), and prints
// "files=<n> shown_seconds=<s> longest_stall_ms=<ms> answer_ms=<ms> peak_rss_mib=<peak>
//  rss_before_mib=<before files>".
// Runs on the offscreen platform unless a platform is chosen.
// Usage: torrent_sheet [FILES]   (default 100000)
#include "bench_support.h"
#include "manager/state/pending_torrent_selection.h"
#include "ui/sheets/torrent_file_selection_sheet.h"
#include "ui/sheets/torrent_file_tree_model.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace tarvio;

namespace {

QList<TorrentFileInfo> manyFiles(int count) {
    QList<TorrentFileInfo> files;
    files.reserve(count);
    const int perFolder = std::max(1, count / 100);
    for (int n = 0; n < count; ++n) {
        TorrentFileInfo file;
        file.index = QString::number(n + 1);
        file.path = QStringLiteral("/home/user/Downloads/many/d%1/file%2.bin")
                        .arg(n / perFolder, 3, 10, QLatin1Char('0'))
                        .arg(n, 7, 10, QLatin1Char('0'));
        file.length = QStringLiteral("1");
        file.completedLength = QStringLiteral("0");
        file.selected = QStringLiteral("true");
        files.append(std::move(file));
    }
    return files;
}

} // namespace

int main(int argc, char **argv) {
    bench::OffscreenArguments arguments(argc, argv);
    QApplication app(arguments.count(), arguments.values());
    const int fileCount = argc > 1 ? std::atoi(argv[1]) : 100'000;

    QList<std::optional<QList<int>>> answers;
    PendingTorrentSelection selection(-1, QStringLiteral("https://example.invalid/many.torrent"), {},
                                      [&](std::optional<QList<int>> answer) { answers.append(std::move(answer)); });
    ui::TorrentFileSelectionSheet sheet(selection);
    sheet.show();
    QCoreApplication::processEvents();
    const double rssBefore = bench::statusMiB("VmRSS");
    const QList<TorrentFileInfo> files = manyFiles(fileCount);

    // The main thread's longest time away from its event loop.
    QElapsedTimer sinceTick;
    qint64 longestStall = 0;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        longestStall = std::max(longestStall, sinceTick.restart());
    });

    const auto start = std::chrono::steady_clock::now();
    sinceTick.start();
    ticker.start();
    selection.setFiles(files);
    selection.setIsResolving(false);
    while (!sheet.isListReady() && std::chrono::steady_clock::now() - start < std::chrono::minutes(5)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sheet.fileView()->repaint();
    QCoreApplication::processEvents();
    const double shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ticker.stop();
    const auto *model = sheet.fileModel();
    const bool ready = sheet.isListReady() && model->tree().fileCount() == fileCount && model->tree().allTicked();

    // Scrolled to the end and back, a folder unticked, everything unticked and ticked again.
    QScrollBar *scroll = sheet.fileView()->verticalScrollBar();
    sheet.fileView()->expand(model->index(0, 0));
    scroll->setValue(scroll->maximum());
    QCoreApplication::processEvents();
    scroll->setValue(0);
    sheet.toggleRow(model->index(0, 0));  // a folder unticked
    sheet.toggleAll();                     // everything ticked
    sheet.toggleAll();                     // nothing ticked
    sheet.toggleAll();                     // everything ticked
    const auto answerStart = std::chrono::steady_clock::now();
    sheet.downloadSelected();
    const double answerMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - answerStart).count();
    const bool answered = answers.size() == 1 && answers.first() && answers.first()->size() == fileCount;

    std::printf("files=%d shown_seconds=%.3f longest_stall_ms=%lld answer_ms=%.1f peak_rss_mib=%.1f rss_before_mib=%.1f\n",
                fileCount, shown, static_cast<long long>(longestStall), answerMs, bench::statusMiB("VmHWM"), rssBefore);
    return ready && answered ? 0 : 1;
}
