// The user's proxy carries every request of a download: on the built-in engine and on aria2c
// (an HTTP proxy, also for a download aria2 held paused from before the proxy was set), and a
// SOCKS proxy, which aria2c cannot use, on the built-in engine even with aria2c chosen. A local
// proxy notes each connection it opens, so a request that went around it shows at the server.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "storage/database_manager.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/loopback_ports.h"
#include "support/recording_proxy.h"
#include "support/test_http_server.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using test::RecordingProxy;

// Text is decoded as UTF-8 because the log lines matched below contain arrows and Chinese
// characters.
QString u8(const char *text) { return QString::fromUtf8(text); }

// Runs real downloads from a local server through a local proxy. A test writes the settings,
// builds a manager with makeManager(), calls download() for a task id, waits on that id, then
// compares the server's requests with the proxy's connections in around(). Each test gets a new
// fixture, but the loop in the first test shares one server and one settings store between its
// cases.
class DownloadManagerProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.start());
        m_downloads = env.path(u8("downloads"));
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        settings().setValue(u8("downloadPath"), m_downloads);
        settings().setValue(u8("showNotifications"), false);
        // Several ranges at once, on either engine.
        settings().setValue(u8("maxConnections"), 4);
    }
    // The manager goes first, while the services and the server it uses still exist.
    void TearDown() override { m_manager.reset(); }

    platform::SettingsStore &settings() { return *env.services().settings; }

    // Writes settings only, so it works before a manager is built as well as under a running one.
    // The password is not among them; a test that needs one puts it in the secret store itself.
    void useProxy(const RecordingProxy &proxy, const QString &type, const QString &user = {}) {
        settings().setValue(u8("useProxy"), true);
        settings().setValue(u8("proxyType"), type);
        settings().setValue(u8("proxyServer"), u8("127.0.0.1"));
        settings().setValue(u8("proxyPort"), QString::number(proxy.port()));
        // Written even when empty, so that a user name from an earlier call does not stay behind.
        settings().setValue(u8("proxyUsername"), user);
    }

    // Starts with no persisted tasks, which download() relies on. The assignment builds the new
    // manager before it destroys an old one, so reset m_manager first if the two must not overlap.
    DownloadManager &makeManager() {
        DownloadManager::Options options;
        options.loadPersistedState = false;
        options.prepareNotifications = false;
        const std::vector<quint16> ports = test::freeLoopbackPorts(3);
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(ports.size(), 3u);
        test::keepOnLoopbackPorts(options.aria2Config, ports);
        m_manager = std::make_unique<DownloadManager>(env.services(), options);
        return *m_manager;
    }

    // The file at `path` as the user adds it: typed in, probed, downloaded from the preview.
    qint64 download(const QString &path) {
        m_manager->parseFlow().handleAddUrl(m_server.url(path).toString(), u8("manual"));
        // Both conditions are needed: parsing can also end in an error, with no file info. In that
        // case the wait runs to its limit and the notice's detail goes into the failure message.
        const bool probed = test::waitUntil(
            [&] { return !m_manager->parseFlow().isParsing() && m_manager->parseFlow().parsedHTTPFileInfo().has_value(); }, 60s);
        EXPECT_TRUE(probed) << m_manager->parseFlow().parseError().value_or(ParseNotice{}).detail.toStdString();
        if (!probed)
            return 0;
        m_manager->parseFlow().startHTTPFileDownloadFromPreview(QFileInfo(path).fileName());
        // The first item is the one just added, since the manager began with an empty list. 0
        // stands for no item or no database id, and callers assert that the id is above 0.
        return m_manager->items().isEmpty() ? 0 : m_manager->items().first().dbId.value_or(0);
    }

    // Looked up afresh on each call and null when the model has no such task, so callers don't
    // hold the pointer across a wait.
    const DownloadItem *itemOf(qint64 taskId) const { return m_manager->itemsModel()->itemOfTask(taskId); }
    bool waitForState(qint64 taskId, std::initializer_list<DownloadState> states) {
        // Tests pass the failed state along with completed, so a failed download ends the wait at
        // once instead of using up the 120 seconds; the state itself is checked afterwards.
        return test::waitUntil(
            [&] {
                const DownloadItem *item = itemOf(taskId);
                return item && std::find(states.begin(), states.end(), item->state) != states.end();
            },
            120s);
    }
    // Takes the path from the stored row, not from the model. A store error, a missing row and a
    // row without a path all give empty bytes, which can't equal a non-empty body.
    QByteArray finishedBytes(qint64 taskId) {
        const auto row = env.services().taskStore->fetchTask(taskId).value_or(std::nullopt);
        return row && row->filePath ? test::readFile(*row->filePath) : QByteArray();
    }

    // The requests for `path` that did not come through `proxy`, as "METHOD range from port".
    std::vector<std::string> around(const RecordingProxy &proxy, const QString &path, size_t from = 0) {
        // The local port of a connection the proxy opens is the remote port the server sees. If
        // the proxy opened 50001 and 50002, a request from 50003 is listed as missed. `from` skips
        // requests made before the proxy was in use.
        const std::set<int> carried = proxy.upstreamPorts();
        std::vector<std::string> missed;
        const auto requests = m_server.requestsTo(path);
        for (size_t i = from; i < requests.size(); ++i) {
            const auto &request = requests[i];
            if (!carried.count(request.remotePort))
                missed.push_back(request.method.toStdString() + " " +
                                 request.header("Range").value_or("-").toStdString() + " from " +
                                 std::to_string(request.remotePort));
        }
        return missed;
    }

    test::TestServices env;
    test::TestHttpServer m_server;
    QString m_downloads;
    std::unique_ptr<DownloadManager> m_manager;
};

TEST_F(DownloadManagerProxyTest, EveryRequestOfADownloadGoesThroughTheProxy) {
    ASSERT_FALSE(QStandardPaths::findExecutable(u8("aria2c"), {u8("/usr/bin"), u8("/bin")}).isEmpty());
    // 3,145,851 bytes do not divide evenly by the four connections, so the ranges can't all be of
    // equal length.
    const QByteArray body = test::patternBytes(3 * 1024 * 1024 + 123);
    const struct {
        const char *name;
        RecordingProxy::Kind kind;
        bool aria2c;
        const char *user;  // SOCKS only
        const char *engineLine;
    } cases[] = {
        {"http proxy, built-in engine", RecordingProxy::Kind::http, false, "", "→ HttpFD"},
        {"http proxy, aria2c", RecordingProxy::Kind::http, true, "", "→ Aria2cRPCDownloader"},
        {"socks proxy, aria2c chosen", RecordingProxy::Kind::socks5, true, "", "→ HttpFD"},
        {"socks proxy with a password, aria2c chosen", RecordingProxy::Kind::socks5, true, "tarvio", "→ HttpFD"},
    };
    int number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new path for each case, archive1.bin to archive4.bin, keeps requestsTo() from counting
        // another case's requests.
        const QString path = u8("/files/archive%1.bin").arg(++number);
        m_server.serveBytes(path, body);
        RecordingProxy proxy(c.kind, c.user, "s3cret");
        ASSERT_TRUE(proxy.start());
        useProxy(proxy, c.kind == RecordingProxy::Kind::http ? u8("https") : u8("socks"), QString::fromUtf8(c.user));
        env.services().secrets->write(u8("proxyPassword"), u8("s3cret"));
        settings().setValue(u8("useAria2c"), c.aria2c);
        // Capturing starts before the manager exists, so the line naming the engine can't be
        // missed.
        test::LogCapture log;
        makeManager();

        const qint64 id = download(path);
        ASSERT_GT(id, 0);
        ASSERT_TRUE(waitForState(id, {DownloadState::completed, DownloadState::failed}));
        EXPECT_EQ(itemOf(id)->state, DownloadState::completed);
        EXPECT_TRUE(finishedBytes(id) == body) << "the file does not hold the source's bytes";
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.engineLine) + u8(" taskId=") + QString::number(id)));
        // Without this, an empty list from around() could also mean that the server saw no
        // requests.
        EXPECT_GE(m_server.requestsTo(path).size(), 2u);
        EXPECT_EQ(around(proxy, path), std::vector<std::string>{});
        EXPECT_EQ(proxy.refused(), 0);
        // The proxy and the log capture are locals of this iteration, so the manager has to end
        // before they do.
        m_manager.reset();
    }
}

// A download aria2 holds paused from before the proxy was switched on goes on through it.
TEST_F(DownloadManagerProxyTest, ADownloadAria2HeldPausedGoesOnThroughTheProxySetSince) {
    const QByteArray body = test::patternBytes(4 * 1024 * 1024);
    test::TestResponse slow;
    slow.body = body;
    // At this rate 4 MiB take about 8 seconds in a single response, which leaves time to pause
    // midway.
    slow.bytesPerSecond = 512 * 1024;
    m_server.serve(u8("/files/slow.bin"), slow);
    settings().setValue(u8("useAria2c"), true);
    test::LogCapture log;
    DownloadManager &manager = makeManager();
    const qint64 id = download(u8("/files/slow.bin"));
    ASSERT_GT(id, 0);
    // Some bytes must have arrived before the pause, so that there is a partial download to
    // resume.
    ASSERT_TRUE(test::waitUntil([&] { return itemOf(id) && itemOf(id)->downloadedBytes > 0; }, 60s));
    ASSERT_TRUE(log.contains(u8("→ Aria2cRPCDownloader taskId=") + QString::number(id)));
    manager.operations().pauseItem(itemOf(id)->id);
    ASSERT_TRUE(waitForState(id, {DownloadState::paused}));
    // Requests up to here went straight to the server, as no proxy was set; only those from this
    // index on are held against the proxy.
    const size_t before = m_server.requestsTo(u8("/files/slow.bin")).size();

    RecordingProxy proxy(RecordingProxy::Kind::http);
    ASSERT_TRUE(proxy.start());
    // The same manager keeps running, so the change has to reach a task that already exists.
    useProxy(proxy, u8("https"));
    manager.operations().startItem(itemOf(id)->id);
    ASSERT_TRUE(waitForState(id, {DownloadState::completed, DownloadState::failed}));
    EXPECT_EQ(itemOf(id)->state, DownloadState::completed);
    EXPECT_TRUE(finishedBytes(id) == body) << "the file does not hold the source's bytes";
    // This line shows that the existing download was resumed; a fresh start could also end with
    // the right bytes.
    EXPECT_TRUE(log.contains(u8("续传已有下载 taskId=") + QString::number(id)));
    EXPECT_GT(m_server.requestsTo(u8("/files/slow.bin")).size(), before);
    EXPECT_EQ(around(proxy, u8("/files/slow.bin"), before), std::vector<std::string>{});
}

} // namespace
} // namespace tarvio
