// Whole downloads through the download manager: adds TASKS direct-file tasks of SIZE bytes
// (BASE/file-1.bin ... BASE/file-TASKS.bin) at once, lets the scheduler run them, 3 at a time,
// to completed tasks, checks every stored SHA-256 against SHA, and prints
// "tasks=<n> seconds=<s> mib_per_s=<x> main_busiest_second=<fraction> main_cpu_seconds=<s>".
// The busiest second is the largest CPU time the main thread spent within one wall-clock second.
// Usage: manager_run BASE TASKS SIZE SHA WORKDIR
#include "manager/download_manager.h"
#include "manager/intake/parse_flow.h"
#include "manager/state/download_manager_options.h"
#include "platform/desktop_notifier.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "platform/tool_locator.h"
#include "sites/direct_http_file_metadata.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

using namespace tarvio;

namespace {

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 6) {
        std::fprintf(stderr, "usage: manager_run BASE TASKS SIZE SHA WORKDIR\n");
        return 2;
    }
    const QString base = QString::fromLocal8Bit(argv[1]);
    const int tasks = std::atoi(argv[2]);
    const qint64 size = std::atoll(argv[3]);
    const QString sha = QString::fromLatin1(argv[4]);
    const QString work = QString::fromLocal8Bit(argv[5]);
    QDir().mkpath(work + QStringLiteral("/downloads"));

    CoreServices services;
    services.paths = {work + QStringLiteral("/data"), work + QStringLiteral("/cache"), work + QStringLiteral("/resources")};
    services.taskStore = std::make_shared<DatabaseManager>(work + QStringLiteral("/downloads.db"));
    services.cookieStore = std::make_shared<CookieManager>(work + QStringLiteral("/cookies"), work + QStringLiteral("/exports"));
    services.settings = platform::makeMemorySettingsStore();
    services.secrets = platform::makeMemorySecretStore();
    services.notifier = platform::makeNoDesktopNotifier();
    services.tools = std::make_shared<platform::ToolLocator>(
        services.paths.binFolder(), QStringList{QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
    services.settings->setValue(QStringLiteral("downloadPath"), work + QStringLiteral("/downloads"));
    services.settings->setValue(QStringLiteral("showNotifications"), false);
    services.settings->setValue(QStringLiteral("maxConnections"), 3);

    DownloadManager::Options options;
    options.prepareNotifications = false;
    options.loadPersistedState = false;
    // As many downloads at once as the aria2c run beside it (-j3), each over up to 3 connections.
    options.maxRunningDownloads = 3;
    DownloadManager manager(services, options);

    // The main thread's CPU time per wall-clock second.
    double busiest = 0;
    double lastCpu = threadCpuSeconds();
    auto lastWall = std::chrono::steady_clock::now();
    QTimer sampler;
    sampler.setInterval(1000);
    const auto sample = [&] {
        const double cpu = threadCpuSeconds();
        const auto wall = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(wall - lastWall).count();
        // A window shorter than a second (the last one) counts as the second it lies in.
        if (seconds > 0)
            busiest = std::max(busiest, (cpu - lastCpu) / std::max(seconds, 1.0));
        lastCpu = cpu;
        lastWall = wall;
    };
    QObject::connect(&sampler, &QTimer::timeout, sample);
    const double cpuAtStart = threadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    sampler.start();

    for (int i = 1; i <= tasks; ++i) {
        DirectHTTPFileMetadata file;
        file.originalURL = base + QStringLiteral("/file-%1.bin").arg(i);
        file.finalURL = file.originalURL;
        file.suggestedFileName = QStringLiteral("file-%1.bin").arg(i);
        file.fileExtension = QStringLiteral("bin");
        file.contentLength = size;
        file.acceptsRanges = true;
        file.statusCode = 200;
        file.sourceHost = QStringLiteral("127.0.0.1");
        manager.parseFlow().setParsedHTTPFileInfo(file);
        manager.parseFlow().startHTTPFileDownloadFromPreview(QStringLiteral("file-%1").arg(i));
    }

    // Counted whenever the list changes, so that the time ends with the last task and not on a
    // poll after it.
    int failed = 0;
    const auto countEnded = [&] {
        int ended = 0;
        failed = 0;
        for (const DownloadItem &item : manager.items()) {
            if (item.state == DownloadState::completed || item.state == DownloadState::failed)
                ++ended;
            if (item.state == DownloadState::failed)
                ++failed;
        }
        if (ended == tasks)
            app.quit();
    };
    QObject::connect(&manager, &DownloadManager::changed, &app, countEnded);
    app.exec();
    // The last, shorter window (the whole run when it took less than a second).
    sample();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double mainCpu = threadCpuSeconds() - cpuAtStart;

    int wrong = 0;
    const auto rows = services.taskStore->fetchAllTasks();
    for (const DownloadTaskRecord &row : rows.value_or(QList<DownloadTaskRecord>{})) {
        if (row.status != QStringLiteral("completed") || row.md5 != sha)
            ++wrong;
    }
    std::printf("tasks=%d seconds=%.2f mib_per_s=%.1f main_busiest_second=%.3f main_cpu_seconds=%.2f failed=%d wrong=%d\n",
                tasks, seconds, double(size) * tasks / seconds / 1048576.0, busiest, mainCpu, failed, wrong);
    return failed == 0 && wrong == 0 ? 0 : 1;
}
