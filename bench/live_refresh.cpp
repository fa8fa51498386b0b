// A long live recording with FragmentDownloadEngine, driven directly, against a live stream
// served by this program on 127.0.0.1: its list moves on by one segment at every request, for
// REFRESHES requests, and then stops moving, so that the recording ends. The list names WINDOW
// segments whose URLs are URL_CHARS characters long (signed the way some live CDNs sign them);
// the engine refreshes without waiting. Prints
// "format=<hls|dash> refreshes=<n> segments=<n> url_chars=<n> rss_start_mib=<m> rss_end_mib=<m>
// growth_mib=<m> peak_mib=<m> remembered_peak=<n> seconds=<s> wrong=<0|1>", the memory measured
// by the server when it answers the tenth of the refreshes (the start, once the recording runs)
// and the last one (the end); "wrong=0" when the recording holds every segment once and in order.
//
//   live_refresh hls|dash REFRESHES [WINDOW [URL_CHARS]]   (defaults 5 and 4096)
//
// Exit status: 0 recorded whole, 1 failed or wrong, 2 bad arguments.
#include "bench_process.h"
#include "engines/dash_manifest_plan.h"
#include "engines/fragment_download_engine.h"
#include "engines/fragment_plan_builder.h"
#include "platform/dispatch.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "storage/cookie_manager.h"
#include "storage/core_services.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tarvio;

namespace {

QByteArray segmentBody(qint64 number) { return "segment " + QByteArray::number(number) + ";"; }

// The live stream: what its list names at each request, and its segments.
class LiveStream {
public:
    LiveStream(bool dash, int refreshes, int window, int urlChars)
        : m_dash(dash), m_refreshes(refreshes), m_window(window), m_signature(std::max(urlChars - 24, 1), 's') {}

    // The list as the plan reads it before the recording starts: the first window.
    [[nodiscard]] QByteArray firstList() const { return list(0); }

    // The answer to `path`; empty for a path the stream does not have.
    QByteArray answer(const std::string &path) {
        if (path == listPath()) {
            const int request = ++m_requests;
            if (request == std::max(m_refreshes / 10, 1)) {
                m_rssStart = bench::statusMiB("VmRSS");
            } else if (request == m_refreshes) {
                m_rssEnd = bench::statusMiB("VmRSS");
                m_peak = bench::statusMiB("VmHWM");
            }
            return list(std::min(request, m_refreshes));
        }
        const std::string prefix = "/live/seg";
        if (path.rfind(prefix, 0) != 0)
            return {};
        return segmentBody(std::atoll(path.c_str() + prefix.size()));
    }

    [[nodiscard]] std::string listPath() const { return m_dash ? "/live/manifest.mpd" : "/live/index.m3u8"; }
    [[nodiscard]] qint64 lastSegment() const { return m_refreshes + m_window - 1; }
    double rssStart() const { return m_rssStart; }
    double rssEnd() const { return m_rssEnd; }
    double peak() const { return m_peak; }

private:
    // The window that starts at segment `first`.
    [[nodiscard]] QByteArray list(int first) const {
        const QByteArray signature = "?sig=" + m_signature;
        QByteArray text;
        if (!m_dash) {
            text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + QByteArray::number(first) + "\n";
            for (int i = first; i < first + m_window; ++i)
                text += "#EXTINF:1.0,\nseg" + QByteArray::number(i) + ".ts" + signature + "\n";
            return text;
        }
        // Numbered from the window's first segment, timed in seconds from the stream's start.
        return R"(<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="dynamic" minimumUpdatePeriod="PT1S")"
               R"( availabilityStartTime="2026-01-01T00:00:00Z" timeShiftBufferDepth="PT30S">)"
               R"(<Period id="0" start="PT0S"><AdaptationSet mimeType="video/mp4">)"
               R"(<Representation id="v" bandwidth="100000" codecs="avc1.64001f">)"
               R"(<SegmentTemplate timescale="1" media="seg$Number$.m4s)" +
               signature + R"(" startNumber=")" + QByteArray::number(first) + R"("><SegmentTimeline><S t=")" +
               QByteArray::number(first) + R"(" d="1" r=")" + QByteArray::number(m_window - 1) +
               R"("/></SegmentTimeline></SegmentTemplate></Representation></AdaptationSet></Period></MPD>)";
    }

    const bool m_dash;
    const int m_refreshes;
    const int m_window;
    const QByteArray m_signature;
    std::atomic<int> m_requests{0};
    std::atomic<double> m_rssStart{0};
    std::atomic<double> m_rssEnd{0};
    std::atomic<double> m_peak{0};
};

// An HTTP/1.1 server on 127.0.0.1 for the stream: GET only, connections kept alive, one thread
// per connection. Stops with the program.
class StreamServer {
public:
    explicit StreamServer(LiveStream &stream) : m_stream(stream) {}
    ~StreamServer() {
        m_stopping = true;
        if (m_listener >= 0)
            ::shutdown(m_listener, SHUT_RDWR);
        if (m_acceptor.joinable())
            m_acceptor.join();
        std::lock_guard guard(m_lock);
        for (const int fd : m_connections)
            ::shutdown(fd, SHUT_RDWR);
        for (std::thread &thread : m_threads)
            thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }

    // The port, or 0 when none could be bound.
    int start() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return 0;
        m_acceptor = std::thread([this] { acceptLoop(); });
        return ntohs(address.sin_port);
    }

private:
    void acceptLoop() {
        while (!m_stopping) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            std::lock_guard guard(m_lock);
            m_connections.push_back(fd);
            m_threads.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string pending;
        char buffer[16384];
        while (true) {
            const size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                const ssize_t got = ::read(fd, buffer, sizeof(buffer));
                if (got <= 0)
                    break;
                pending.append(buffer, size_t(got));
                continue;
            }
            // "GET <path>[?query] HTTP/1.1"
            const size_t pathStart = pending.find(' ') + 1;
            const size_t pathEnd = pending.find_first_of(" ?", pathStart);
            const QByteArray body = m_stream.answer(pending.substr(pathStart, pathEnd - pathStart));
            pending.erase(0, end + 4);
            const QByteArray head =
                (body.isEmpty() ? QByteArray("HTTP/1.1 404 Not Found\r\n") : QByteArray("HTTP/1.1 200 OK\r\n")) +
                "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
            const QByteArray answer = head + body;
            for (qsizetype sent = 0; sent < answer.size();) {
                const ssize_t wrote = ::write(fd, answer.constData() + sent, size_t(answer.size() - sent));
                if (wrote <= 0)
                    return;
                sent += wrote;
            }
        }
    }

    LiveStream &m_stream;
    int m_listener = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<int> m_connections;
    std::vector<std::thread> m_threads;
};

// Ends the event loop when the task ends.
class EndOfRecording final : public DownloadEvents {
public:
    void downloadProgress(const DownloadProgress &) override {}
    void downloadRetrying(const DownloadRetry &) override {}
    void downloadCompleted(const DownloadCompletion &) override {
        platform::dispatchMain([] { QCoreApplication::exit(0); });
    }
    void downloadFailed(qint64, const EngineFailure &failure) override {
        std::fprintf(stderr, "the recording failed: %s\n", qPrintable(failure.message));
        platform::dispatchMain([] { QCoreApplication::exit(1); });
    }
};

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const bool dash = argc > 1 && std::strcmp(argv[1], "dash") == 0;
    const int refreshes = argc > 2 ? std::atoi(argv[2]) : 0;
    const int window = argc > 3 ? std::atoi(argv[3]) : 5;
    const int urlChars = argc > 4 ? std::atoi(argv[4]) : 4096;
    if (argc < 3 || (!dash && std::strcmp(argv[1], "hls") != 0) || refreshes < 10 || window < 1 || urlChars < 1) {
        std::fprintf(stderr, "usage: %s hls|dash REFRESHES [WINDOW [URL_CHARS]]   (REFRESHES at least 10)\n", argv[0]);
        return 2;
    }
    LiveStream stream(dash, refreshes, window, urlChars);
    StreamServer server(stream);
    const int port = server.start();
    if (port == 0) {
        std::fprintf(stderr, "no port on 127.0.0.1\n");
        return 1;
    }
    QTemporaryDir work;
    CoreServices services;
    services.cookieStore = std::make_shared<CookieManager>(work.filePath(QStringLiteral("cookies")),
                                                           work.filePath(QStringLiteral("exports")));
    services.settings = platform::makeMemorySettingsStore();
    services.secrets = platform::makeMemorySecretStore();

    // The plan as the application makes it from the first window.
    const QString listUrl = QStringLiteral("http://127.0.0.1:%1").arg(port) + QString::fromStdString(stream.listPath());
    FragmentPlan plan;
    if (dash) {
        const auto manifest = DashManifestPlan::read(stream.firstList(), listUrl);
        if (!manifest || manifest->representations.isEmpty()) {
            std::fprintf(stderr, "the first manifest cannot be planned\n");
            return 1;
        }
        plan = dashFragmentPlan(*manifest, manifest->representations.first(), listUrl);
        plan.liveHLSMode = DashLive{0};
    } else {
        const auto fragments = FragmentPlanBuilder::parseMediaPlaylist(QString::fromUtf8(stream.firstList()), listUrl);
        if (!fragments) {
            std::fprintf(stderr, "the first playlist cannot be planned\n");
            return 1;
        }
        plan.fragments = *fragments;
        plan.m3u8Url = listUrl;
        plan.liveHLSMode = HlsLive{0};
    }
    plan.outputPath = work.filePath(QStringLiteral("recording"));

    EndOfRecording events;
    FragmentDownloadEngine engine(services, events);
    const auto started = std::chrono::steady_clock::now();
    if (const auto accepted = engine.startDownload(1, plan, 0); !accepted) {
        std::fprintf(stderr, "refused: %s\n", qPrintable(accepted.error().message));
        return 1;
    }
    const int status = app.exec();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (status != 0)
        return 1;

    QByteArray expected;
    for (qint64 i = 0; i <= stream.lastSegment(); ++i)
        expected += segmentBody(i);
    QFile recording(plan.outputPath);
    const bool whole = recording.open(QIODevice::ReadOnly) && recording.readAll() == expected;
    std::printf("format=%s refreshes=%d segments=%lld url_chars=%d rss_start_mib=%.1f rss_end_mib=%.1f "
                "growth_mib=%.1f peak_mib=%.1f remembered_peak=%lld seconds=%.2f wrong=%d\n",
                dash ? "dash" : "hls", refreshes, static_cast<long long>(stream.lastSegment() + 1), urlChars,
                stream.rssStart(), stream.rssEnd(), stream.rssEnd() - stream.rssStart(), stream.peak(),
                static_cast<long long>(engine.peakRememberedLiveFragments()), seconds, whole ? 0 : 1);
    return whole ? 0 : 1;
}
