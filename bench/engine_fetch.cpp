// Downloads one URL with DownloadEngine alone (a HEAD request first for the size, as the
// direct-file probe would) and prints what it took:
// "bytes=<n> seconds=<s> mib_per_s=<rate> max_rss_kib=<kib> sha256=<hex>".
// Usage: engine_fetch URL OUTPUT [--connections N] [--speed-limit BYTES_PER_SEC]
#include "engines/download_engine.h"
#include "platform/http_client.h"
#include "storage/database_manager.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/resource.h>

using namespace tarvio;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL OUTPUT [--connections N] [--speed-limit BYTES_PER_SEC]\n", argv[0]);
        return 2;
    }
    const QString url = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    int connections = 1;
    qint64 speedLimit = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--connections") == 0)
            connections = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--speed-limit") == 0)
            speedLimit = std::atoll(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }

    // Progress records go to a throw-away store, never to the user's.
    QTemporaryDir storeDir;
    DatabaseManager::setSharedForTesting(std::make_shared<DatabaseManager>(storeDir.filePath(QStringLiteral("bench.db"))));
    QFile::remove(output);

    const auto started = std::chrono::steady_clock::now();
    platform::HttpClient probe;
    platform::HttpRequest head;
    head.url = QUrl(url);
    head.method = "HEAD";
    const auto probed = probe.perform(head);
    const qint64 total = probed.ok() ? platform::HttpResponseHead{probed.status, head.url, probed.headers}.contentLength() : -1;

    ProgressiveDownloadPlan plan;
    plan.url = url;
    plan.totalSize = std::max<qint64>(total, 0);
    plan.outputPath = output;
    plan.maxConnections = connections;

    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    bool ok = false;
    QString digest;
    QString failure;
    DownloadEngine engine;
    engine.onComplete = [&](qint64, const QString &, const QString &sha) {
        std::lock_guard guard(lock);
        done = ok = true;
        digest = sha;
        ended.notify_all();
    };
    engine.onFailed = [&](qint64, const DownloadFailure &error) {
        std::lock_guard guard(lock);
        done = true;
        failure = describe(error);
        ended.notify_all();
    };
    engine.startDownload(1, plan, speedLimit);
    {
        std::unique_lock guard(lock);
        ended.wait(guard, [&] { return done; });
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", qPrintable(failure));
        return 1;
    }
    const qint64 bytes = QFile(output).size();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bytes=%lld seconds=%.3f mib_per_s=%.1f max_rss_kib=%ld sha256=%s\n", static_cast<long long>(bytes),
                seconds, double(bytes) / seconds / (1024.0 * 1024.0), usage.ru_maxrss, qPrintable(digest));
    DatabaseManager::setSharedForTesting(nullptr);
    return 0;
}
