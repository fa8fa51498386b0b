// Downloads one URL with one engine alone and prints what it took:
// "bytes=<n> seconds=<s> mib_per_s=<rate> max_rss_kib=<kib> sha256=<hex>" (fragment modes add
// "fragments=<n> fetched_seconds=<s>", the time until the engine had written every stream, before
// they are joined; --resume adds "resumed_from=<bytes an earlier run left>").
//
//   engine_fetch URL OUTPUT [--connections N] [--speed-limit BYTES_PER_SEC] [--resume]
//
// Modes, by the URL's path:
//   *.m3u8  FragmentDownloadEngine on the HLS media playlist (of a master playlist: its variant
//           of the highest bandwidth), N fragments at once.
//   *.mpd   FragmentDownloadEngine on the DASH manifest: the video representation of the highest
//           bandwidth and the audio one of the highest bandwidth, both at once with N fragments
//           each, then joined into OUTPUT by the application's merge (ffmpeg with stream copy,
//           as yt-dlp does). The manifest is planned as the application plans it: a live one is
//           recorded from its current window until the stream ends, fetched again for the new
//           segments.
//   other   DownloadEngine (a HEAD request first for the size, as the direct-file probe would),
//           with up to N parallel ranges.
//
// Without --resume every run starts afresh with a throw-away task store. With --resume the task
// store lives in "OUTPUT.engine_fetch/" and the files of an earlier, interrupted run are kept:
// the HTTP engine goes on from the progress record stored there, the fragment engine from its
// ".part"/".ytdl" pair. SIGINT and SIGTERM pause the running tasks (so that the record is
// written) and end the program with status 130; a killed run resumes from the last record.
// Exit status: 0 done, 1 failed, 2 bad arguments, 130 interrupted.
#include "app/quit_on_signals.h"
#include "engines/dash_manifest_plan.h"
#include "engines/download_engine.h"
#include "engines/download_task_progress.h"
#include "engines/fragment_download_engine.h"
#include "engines/fragment_plan_builder.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/desktop_notifier.h"
#include "platform/desktop_workspace.h"
#include "platform/dispatch.h"
#include "platform/http_client.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "platform/tool_locator.h"
#include "postprocess/ffmpeg_merge_pp.h"
#include "sites/dash_mpd_parser.h"
#include "storage/cookie_manager.h"
#include "storage/core_services.h"
#include "storage/database_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/resource.h>

using namespace tarvio;

namespace {

constexpr int kInterrupted = 130;

// Ends the event loop once every started task has ended: 0 when all completed, 1 otherwise.
class EndCounter final : public DownloadEvents {
public:
    void expect(qint64 taskId) {
        std::lock_guard guard(m_lock);
        m_pending[taskId] = true;
    }
    void downloadProgress(const DownloadProgress &) override {}
    void downloadRetrying(const DownloadRetry &) override {}
    void downloadCompleted(const DownloadCompletion &completion) override {
        std::lock_guard guard(m_lock);
        m_digests[completion.taskId] = completion.sha256;
        ended(completion.taskId);
    }
    void downloadFailed(qint64 taskId, const EngineFailure &failure) override {
        std::fprintf(stderr, "task %lld failed: %s (%s)\n", static_cast<long long>(taskId), qPrintable(failure.message),
                     qPrintable(failure.detail));
        std::lock_guard guard(m_lock);
        m_failed = true;
        ended(taskId);
    }
    [[nodiscard]] QString digest(qint64 taskId) const {
        std::lock_guard guard(m_lock);
        const auto it = m_digests.find(taskId);
        return it == m_digests.end() ? QString() : it->second;
    }

private:
    // Under m_lock.
    void ended(qint64 taskId) {
        m_pending.erase(taskId);
        if (m_pending.empty()) {
            const int status = m_failed ? 1 : 0;
            platform::dispatchMain([status] { QCoreApplication::exit(status); });
        }
    }

    mutable std::mutex m_lock;
    std::map<qint64, bool> m_pending;
    std::map<qint64, QString> m_digests;
    bool m_failed = false;
};

// The task store and the rest of the services, in `folder`; no proxy, no user folders.
CoreServices makeServices(const QString &folder) {
    QDir().mkpath(folder);
    CoreServices services;
    services.paths = {folder + QStringLiteral("/data"), folder + QStringLiteral("/cache"),
                      folder + QStringLiteral("/resources")};
    services.taskStore = std::make_shared<DatabaseManager>(folder + QStringLiteral("/tasks.db"));
    services.cookieStore = std::make_shared<CookieManager>(services.paths.applicationSupport + QStringLiteral("/cookies"),
                                                           services.paths.caches + QStringLiteral("/ytdlp_cookies"));
    services.settings = platform::makeMemorySettingsStore();
    services.secrets = platform::makeMemorySecretStore();
    services.notifier = platform::makeNoDesktopNotifier();
    services.workspace = platform::makeFreedesktopWorkspace();
    services.tools = std::make_shared<platform::ToolLocator>(services.paths.binFolder());
    return services;
}

// The body of a GET as text, or nothing.
std::optional<QString> fetchText(platform::HttpClient &http, const QString &url) {
    platform::HttpRequest request;
    request.url = QUrl(url);
    const platform::HttpResult result = http.perform(request);
    if (!result.ok() || !result.isSuccessStatus())
        return std::nullopt;
    return QString::fromUtf8(result.body);
}

// The media playlist's URL: `url` itself, or for a master playlist the variant with the highest
// BANDWIDTH.
std::optional<QString> mediaPlaylistUrl(platform::HttpClient &http, const QString &url, QString &text) {
    const auto body = fetchText(http, url);
    if (!body)
        return std::nullopt;
    text = *body;
    if (!text.contains(QStringLiteral("#EXT-X-STREAM-INF")))
        return url;
    const QStringList lines = text.split(QLatin1Char('\n'));
    qint64 bestBandwidth = -1;
    QString best;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (!line.startsWith(QStringLiteral("#EXT-X-STREAM-INF:")))
            continue;
        const auto attributes = FragmentPlanBuilder::parseM3U8Attributes(line.mid(18));
        const qint64 bandwidth = attributes.value(QStringLiteral("BANDWIDTH")).toLongLong();
        const QString uri = lines[i + 1].trimmed();
        if (!uri.isEmpty() && !uri.startsWith(QLatin1Char('#')) && bandwidth > bestBandwidth) {
            bestBandwidth = bandwidth;
            best = FragmentPlanBuilder::urljoin(url, uri);
        }
    }
    if (best.isEmpty())
        return std::nullopt;
    const auto media = fetchText(http, best);
    if (!media)
        return std::nullopt;
    text = *media;
    return best;
}

void removeFiles(const QStringList &paths) {
    for (const QString &path : paths)
        QFile::remove(path);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL OUTPUT [--connections N] [--speed-limit BYTES_PER_SEC] [--resume]\n", argv[0]);
        return 2;
    }
    const QString url = QString::fromLocal8Bit(argv[1]);
    const QString output = QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath();
    int connections = 1;
    qint64 speedLimit = 0;
    bool resume = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--resume") == 0)
            resume = true;
        else if (std::strcmp(argv[i], "--connections") == 0 && i + 1 < argc)
            connections = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--speed-limit") == 0 && i + 1 < argc)
            speedLimit = std::atoll(argv[++i]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const QString path = QUrl(url).path();
    enum class Mode { http, hls, dash };
    const Mode mode = path.endsWith(QStringLiteral(".m3u8"), Qt::CaseInsensitive) ? Mode::hls
                      : path.endsWith(QStringLiteral(".mpd"), Qt::CaseInsensitive) ? Mode::dash
                                                                                    : Mode::http;

    // The store: beside OUTPUT for a resumable run, else thrown away at the end.
    QTemporaryDir scratch;
    const QString storeFolder = resume ? output + QStringLiteral(".engine_fetch") : scratch.path();
    const CoreServices services = makeServices(storeFolder);
    DatabaseManager &store = *services.taskStore;
    // The first row of the store is the task (two rows for DASH: video, then audio).
    const auto taskRow = [&](qint64 wanted, const QString &file, qint64 size) -> qint64 {
        if (resume && store.fetchTask(wanted).value_or(std::nullopt))
            return wanted;
        DownloadTaskRecord values;
        values.url = url;
        values.fileName = file;
        values.fileSize = size;
        return store.insertTask(values).value_or(wanted);
    };

    const auto started = std::chrono::steady_clock::now();
    platform::HttpClient http;
    EndCounter events;
    std::unique_ptr<Downloader> engine;
    // What makes up the output once the tasks are done: the downloaded files (one, or a video
    // and an audio stream to join).
    QStringList downloaded;
    // What an earlier run left that this one goes on from (HTTP: the stored record's bytes;
    // fragments: the partial files).
    qint64 resumedFrom = 0;
    qint64 firstTaskId = 0;
    int fragments = 0;

    if (mode == Mode::http) {
        if (!resume)
            removeFiles({output});
        platform::HttpRequest head;
        head.url = QUrl(url);
        head.method = "HEAD";
        const auto probed = http.perform(head);
        const qint64 total =
            probed.ok() ? platform::HttpResponseHead{probed.status, head.url, probed.headers}.contentLength() : -1;
        const qint64 taskId = taskRow(1, QFileInfo(output).fileName(), std::max<qint64>(total, 0));
        ProgressiveDownloadPlan plan;
        plan.url = url;
        plan.totalSize = std::max<qint64>(total, 0);
        plan.outputPath = output;
        plan.maxConnections = connections;
        if (resume) {
            if (const auto record = store.fetchTask(taskId).value_or(std::nullopt); record && record->progressJson) {
                plan.existingProgress = decodeTaskProgress(*record->progressJson);
                if (plan.existingProgress)
                    resumedFrom = plan.existingProgress->downloadedBytes();
            }
        }
        engine = std::make_unique<DownloadEngine>(services, events);
        firstTaskId = taskId;
        events.expect(taskId);
        if (const auto accepted = engine->startDownload(taskId, plan, speedLimit); !accepted) {
            std::fprintf(stderr, "refused: %s\n", qPrintable(accepted.error().message));
            return 1;
        }
        downloaded = {output};
    } else {
        // One fragment plan per stream.
        QList<FragmentPlan> plans;
        if (mode == Mode::hls) {
            QString text;
            const auto playlist = mediaPlaylistUrl(http, url, text);
            if (!playlist) {
                std::fprintf(stderr, "playlist unavailable: %s\n", qPrintable(url));
                return 1;
            }
            auto parsed = FragmentPlanBuilder::parseMediaPlaylist(text, *playlist);
            if (!parsed) {
                std::fprintf(stderr, "playlist unusable: %s\n", qPrintable(parsed.error().description()));
                return 1;
            }
            FragmentPlan plan;
            plan.fragments = *parsed;
            plan.m3u8Url = *playlist;
            plan.outputPath = output;
            plans.append(plan);
        } else {
            const auto body = fetchText(http, url);
            if (!body) {
                std::fprintf(stderr, "manifest unavailable: %s\n", qPrintable(url));
                return 1;
            }
            // Planned as the application plans it: a live manifest is recorded from its window
            // on, fetched again for new segments until the stream ends.
            const auto manifest = DashManifestPlan::read(body->toUtf8(), url);
            if (!manifest) {
                std::fprintf(stderr, "manifest unusable: %s\n", qPrintable(manifest.error().description()));
                return 1;
            }
            const DashMPDParser::DashFormat *video = nullptr;
            const DashMPDParser::DashFormat *audio = nullptr;
            for (const auto &format : manifest->representations) {
                if (format.hasVideo && (!video || format.bitrate > video->bitrate))
                    video = &format;
                else if (format.hasAudio && !format.hasVideo && (!audio || format.bitrate > audio->bitrate))
                    audio = &format;
            }
            for (const auto *format : {video, audio}) {
                if (!format)
                    continue;
                FragmentPlan plan = dashFragmentPlan(*manifest, *format, url);
                plan.outputPath = output + (format == video ? QStringLiteral(".video.") : QStringLiteral(".audio.")) +
                                  format->container;
                plans.append(plan);
            }
            if (plans.isEmpty()) {
                std::fprintf(stderr, "manifest has no video or audio representation\n");
                return 1;
            }
        }
        auto fragmentEngine = std::make_unique<FragmentDownloadEngine>(services, events);
        // Every stream's row first, as the application has them before it downloads: the audio
        // of DASH starts with the video, not a store write later.
        QList<qint64> taskIds;
        qint64 row = 1;
        for (FragmentPlan &plan : plans) {
            plan.concurrency = connections;
            if (!resume)
                removeFiles({plan.outputPath, plan.outputPath + QStringLiteral(".part"),
                             plan.outputPath + QStringLiteral(".ytdl")});
            fragments += int(plan.fragments.size());
            resumedFrom += std::max<qint64>(QFileInfo(plan.outputPath + QStringLiteral(".part")).size(), 0);
            taskIds.append(taskRow(row++, QFileInfo(plan.outputPath).fileName(), 0));
            events.expect(taskIds.back());
        }
        firstTaskId = taskIds.front();
        for (qsizetype i = 0; i < plans.size(); ++i) {
            const FragmentPlan &plan = plans[i];
            const qint64 taskId = taskIds[i];
            if (const auto accepted = fragmentEngine->startDownload(taskId, plan, speedLimit); !accepted) {
                std::fprintf(stderr, "refused: %s\n", qPrintable(accepted.error().message));
                return 1;
            }
            downloaded.append(plan.outputPath);
        }
        engine = std::move(fragmentEngine);
    }

    bool interrupted = false;
    const QuitOnSignals quit([&] {
        interrupted = true;
        engine->pauseAll();
    });
    const int status = app.exec();
    const double fetchedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    engine.reset();
    if (interrupted) {
        std::fprintf(stderr, "interrupted; run again with --resume to go on\n");
        return kInterrupted;
    }
    if (status != 0)
        return 1;

    QString digest = events.digest(firstTaskId);
    if (downloaded.size() == 2) {
        const std::expected<QString, PostProcessError> merged =
            DownloadPostprocessPipeline::mergeVideoAudio(*services.tools, downloaded[0], downloaded[1], output);
        if (!merged || *merged != output) {
            std::fprintf(stderr, "joining the streams failed\n");
            return 1;
        }
        removeFiles(downloaded);
        digest = platform::sha256File(output).value_or(QString());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const qint64 bytes = QFileInfo(output).size();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bytes=%lld seconds=%.3f mib_per_s=%.1f max_rss_kib=%ld sha256=%s", static_cast<long long>(bytes),
                seconds, double(bytes) / seconds / (1024.0 * 1024.0), usage.ru_maxrss, qPrintable(digest));
    if (mode != Mode::http)
        std::printf(" fragments=%d fetched_seconds=%.3f", fragments, fetchedSeconds);
    if (resume)
        std::printf(" resumed_from=%lld", static_cast<long long>(resumedFrom));
    std::printf("\n");
    return 0;
}
