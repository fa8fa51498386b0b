// Start-up of the download manager on a store of many tasks: fills a task store in a temporary
// folder with TASKS rows of mixed kinds (split video and audio with merge records, HLS and DASH
// streams with fragment records, direct files, magnets, paused and finished tasks), then times the making of a manager that loads them into its list, and prints
// "tasks=<n> rows=<model rows> seconds=<s> cpu_seconds=<s> rss_mib=<after> rss_growth_mib=<growth>"
// (cpu_seconds: the process's processor time over the same span, every thread, which a busy
// machine disturbs less than the wall time).
// Usage: manager_startup [TASKS]   (default 10000)
#include "bench_support.h"
#include "manager/records/merge_info.h"
#include "manager/download_manager.h"
#include "manager/state/download_manager_options.h"
#include "manager/records/fragment_download_info.h"
#include "platform/desktop_notifier.h"
#include "platform/desktop_workspace.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "platform/tool_locator.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"
#include "storage/download_selection.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

using namespace tarvio;

namespace {

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

DownloadTaskRecord mediaRow(int n) {
    DownloadTaskRecord row;
    row.rawInput = QStringLiteral("https://video.example/watch?v=%1").arg(n);
    row.url = QStringLiteral("https://media.example/%1/video.mp4").arg(n);
    row.siteName = QStringLiteral("youtube");
    row.title = QStringLiteral("A video with a title of ordinary length, number %1").arg(n);
    row.author = QStringLiteral("Some channel");
    row.duration = 600;
    row.thumbnailUrl = QStringLiteral("https://img.example/%1.jpg").arg(n);
    row.fileName = QStringLiteral("video-%1.mp4").arg(n);
    row.fileSize = 50'000'000 + n;
    row.selectedFormat = QStringLiteral("mp4");
    row.selectedQuality = QStringLiteral("1080p");
    row.selectedVideoCodec = QStringLiteral("H.264 2.5Mbps");
    row.selectedAudioCodec = QStringLiteral("AAC 128kbps");
    DownloadSelectionRequest request;
    request.container = QStringLiteral("mp4");
    request.qualityId = QStringLiteral("1080p");
    request.outputFileName = row.fileName;
    row.selectionRequestJson = toJsonText(request);
    DownloadResolvedSelection resolved;
    resolved.finalContainer = QStringLiteral("mp4");
    resolved.finalFileName = row.fileName;
    row.selectionResolvedJson = toJsonText(resolved);
    row.parsedInfoJson = QStringLiteral("{\"videoId\":\"%1\",\"title\":\"%2\",\"duration\":600}").arg(n).arg(row.title);
    return row;
}

DownloadTaskRecord rowOfKind(int n) {
    DownloadTaskRecord row = mediaRow(n);
    switch (n % 6) {
    case 0: {  // split video and audio
        MergeInfo merge;
        merge.audioUrl = QStringLiteral("https://media.example/%1/audio.m4a").arg(n);
        merge.videoSize = 40'000'000;
        merge.audioSize = 10'000'000;
        merge.videoTmpPath = QStringLiteral("/tmp/.%1_v.tmp").arg(n);
        merge.audioTmpPath = QStringLiteral("/tmp/.%1_a.tmp").arg(n);
        merge.finalPath = QStringLiteral("/tmp/") + row.fileName;
        row.subtitleJson = QStringLiteral("{\"id\":\"subtitles:en\",\"languageCode\":\"en\",\"languageName\":\"English\","
                                          "\"baseUrl\":\"https://subs.example/en.vtt\"}");
        // Stored below through updateMergeInfo, as the manager does.
        break;
    }
    case 1: {  // HLS
        FragmentDownloadInfo hls;
        hls.streamingProtocol = StreamingProtocol::hlsManifest;
        hls.hlsMediaPlaylistUrl = QStringLiteral("https://media.example/%1/index.m3u8").arg(n);
        row.fragmentJson = fragmentJsonText(FragmentDownloadSources{hls, std::nullopt});
        break;
    }
    case 2: {  // DASH, with a segment list
        FragmentDownloadInfo dash;
        dash.streamingProtocol = StreamingProtocol::dashSegments;
        dash.dashFragmentBaseUrl = QStringLiteral("https://media.example/%1/").arg(n);
        QList<DashFragment> fragments;
        for (int i = 0; i < 60; ++i)
            fragments.append(DashFragment{std::nullopt, QStringLiteral("chunk-%1.m4s").arg(i), 10.0});
        dash.dashFragments = fragments;
        row.fragmentJson = fragmentJsonText(FragmentDownloadSources{dash, std::nullopt});
        break;
    }
    case 3: {  // a direct file: a resume state instead of a stream selection
        row.siteName = QStringLiteral("direct_http");
        row.selectedQuality = QStringLiteral("direct");
        row.selectionRequestJson.reset();
        row.selectionResolvedJson.reset();
        DownloadResumeState resume;
        resume.mediaURL = row.url;
        resume.totalBytes = row.fileSize;
        row.resumeStateJson = toJsonText(resume);
        break;
    }
    case 4:  // a magnet
        row.siteName = QStringLiteral("magnet");
        row.rawInput = QStringLiteral("magnet:?xt=urn:btih:%1").arg(n, 40, 16, QLatin1Char('0'));
        break;
    default:
        break;
    }
    return row;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int tasks = argc > 1 ? std::atoi(argv[1]) : 10'000;
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // TARVIO_BENCH_STORE: a store file kept between runs (filled once), to profile the load alone.
    // The first launch on it stores what the rows lack (their download folder): with
    // TARVIO_BENCH_FILL_ONLY=1 the program only fills it, so that copies of it start as
    // unlaunched stores.
    const QString storePath = qEnvironmentVariableIsSet("TARVIO_BENCH_STORE")
                                  ? qEnvironmentVariable("TARVIO_BENCH_STORE")
                                  : dir.filePath(QStringLiteral("downloads.db"));
    const bool fill = !QFile::exists(storePath);

    CoreServices services = bench::temporaryServices(dir, storePath);
    services.workspace = platform::makeFreedesktopWorkspace();
    // Nothing starts: the figure is the load alone.
    services.settings->setValue(QStringLiteral("autoStart"), false);
    services.settings->setValue(QStringLiteral("downloadPath"), dir.filePath(QStringLiteral("downloads")));

    if (fill)
        std::fprintf(stderr, "storing %d tasks\n", tasks);
    for (int n = 0; fill && n < tasks; ++n) {
        const DownloadTaskRecord row = rowOfKind(n);
        const auto id = services.taskStore->insertTask(row);
        if (!id) {
            std::fprintf(stderr, "insert failed: %s\n", qPrintable(id.error().description()));
            return 1;
        }
        if (n % 6 == 0) {
            MergeInfo merge;
            merge.audioUrl = QStringLiteral("https://media.example/%1/audio.m4a").arg(n);
            merge.videoSize = 40'000'000;
            merge.audioSize = 10'000'000;
            merge.finalPath = QStringLiteral("/tmp/") + row.fileName;
            (void)services.taskStore->updateMergeInfo(*id, toJsonText(merge));
        }
        if (n % 5 == 0)
            (void)services.taskStore->updateStatus(*id, n % 10 == 0 ? QStringLiteral("completed") : QStringLiteral("paused"));
    }

    // The application starts on a store that its last session closed: closing this one folds
    // the write-ahead log of the fill into the database file, as that close did.
    if (fill)
        services.taskStore = std::make_shared<DatabaseManager>(storePath);
    if (qEnvironmentVariableIsSet("TARVIO_BENCH_FILL_ONLY"))
        return 0;

    if (qEnvironmentVariableIsSet("TARVIO_BENCH_FETCH_ONLY")) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto rows = services.taskStore->fetchAllTasks();
        std::printf("fetch_seconds=%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    const double rssBefore = bench::statusMiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processCpuSeconds();
    DownloadManager::Options options;
    options.prepareNotifications = false;
    DownloadManager manager(services, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = processCpuSeconds() - cpuStart;
    const double rssAfter = bench::statusMiB("VmRSS");
    std::printf("tasks=%d rows=%d seconds=%.3f cpu_seconds=%.3f rss_mib=%.1f rss_growth_mib=%.1f\n", tasks,
                manager.itemsModel()->rowCount(), seconds, cpuSeconds, rssAfter, rssAfter - rssBefore);
    return manager.itemsModel()->rowCount() == tasks ? 0 : 1;
}
