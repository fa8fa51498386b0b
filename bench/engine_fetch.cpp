// Downloads one URL with DownloadEngine alone (a HEAD request first for the size, as the
// direct-file probe would) and prints what it took:
// "bytes=<n> seconds=<s> mib_per_s=<rate> max_rss_kib=<kib> sha256=<hex>".
// Usage: engine_fetch URL OUTPUT [--connections N] [--speed-limit BYTES_PER_SEC]
#include "engines/download_engine.h"
#include "platform/desktop_notifier.h"
#include "platform/http_client.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "platform/tool_locator.h"
#include "storage/cookie_manager.h"
#include "storage/core_services.h"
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

namespace {

// Waits for the one end of the one task.
class EndWaiter final : public DownloadEvents {
public:
    void downloadProgress(const DownloadProgress &) override {}
    void downloadCompleted(const DownloadCompletion &completion) override {
        std::lock_guard guard(m_lock);
        m_done = m_ok = true;
        m_digest = completion.sha256;
        m_ended.notify_all();
    }
    void downloadFailed(qint64, const EngineFailure &failure) override {
        std::lock_guard guard(m_lock);
        m_done = true;
        m_failure = failure.message;
        m_ended.notify_all();
    }
    // True on success; `digest` or `failure` says more.
    bool wait(QString &digest, QString &failure) {
        std::unique_lock guard(m_lock);
        m_ended.wait(guard, [&] { return m_done; });
        digest = m_digest;
        failure = m_failure;
        return m_ok;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ended;
    bool m_done = false;
    bool m_ok = false;
    QString m_digest;
    QString m_failure;
};

} // namespace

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

    // Progress records and cookies live in a throw-away folder, never in the user's; no proxy.
    QTemporaryDir storeDir;
    CoreServices services;
    services.paths = {storeDir.filePath(QStringLiteral("data")), storeDir.filePath(QStringLiteral("cache")),
                      storeDir.filePath(QStringLiteral("resources"))};
    services.taskStore = std::make_shared<DatabaseManager>(storeDir.filePath(QStringLiteral("bench.db")));
    services.cookieStore = std::make_shared<CookieManager>(services.paths.applicationSupport + QStringLiteral("/cookies"),
                                                           services.paths.caches + QStringLiteral("/ytdlp_cookies"));
    services.settings = platform::makeMemorySettingsStore();
    services.secrets = platform::makeMemorySecretStore();
    services.notifier = platform::makeNoDesktopNotifier();
    services.tools = std::make_shared<platform::ToolLocator>(services.paths.binFolder());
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

    EndWaiter events;
    QString digest;
    QString failure;
    bool ok = false;
    double seconds = 0;
    {
        DownloadEngine engine(services, events);
        if (const auto accepted = engine.startDownload(1, plan, speedLimit); !accepted) {
            std::fprintf(stderr, "refused: %s\n", qPrintable(accepted.error().message));
            return 1;
        }
        ok = events.wait(digest, failure);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", qPrintable(failure));
        return 1;
    }
    const qint64 bytes = QFile(output).size();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("bytes=%lld seconds=%.3f mib_per_s=%.1f max_rss_kib=%ld sha256=%s\n", static_cast<long long>(bytes),
                seconds, double(bytes) / seconds / (1024.0 * 1024.0), usage.ru_maxrss, qPrintable(digest));
    return 0;
}
