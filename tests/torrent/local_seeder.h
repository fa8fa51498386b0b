#pragma once

#include "support/test_http_server.h"
#include "torrent/aria2c_test_environment.h"

namespace tarvio::test {

// What makes a torrent's magnet link resolvable without leaving the machine: a second aria2c on
// 127.0.0.1 that seeds the torrent from its files, and a tracker on `server` (at /announce) that
// tells every peer where that seeder is. A daemon that downloads the magnet must announce to
// trackerUrl() (Aria2cDaemonConfig::loopbackTrackers). The seeder ends with this object.
class LocalSeeder {
public:
    explicit LocalSeeder(TestHttpServer &server) : m_server(server) {}
    ~LocalSeeder() {
        if (m_process) {
            m_process->terminate();
            m_process->waitForExit(std::chrono::seconds(5));
        }
    }
    LocalSeeder(const LocalSeeder &) = delete;
    LocalSeeder &operator=(const LocalSeeder &) = delete;

    // Seeds the torrent at `torrentPath` from `folder` (the folder its files lie in), sending at
    // most `uploadLimit` a second; the magnet link of the torrent once the seeder has checked
    // its files and seeds, empty (and a test failure) when it does not.
    QString start(const QString &torrentPath, const QString &folder, const QString &uploadLimit = QStringLiteral("96K")) {
        const std::vector<quint16> ports = freeLoopbackPorts(2);
        if (ports.size() != 2)
            return {};
        const quint16 peerPort = ports[0];
        // The tracker answers every announce with the seeder's address (compact form).
        QByteArray peers;
        peers.append(char(127)).append(char(0)).append(char(0)).append(char(1));
        peers.append(char(peerPort >> 8)).append(char(peerPort & 0xff));
        TestResponse announce;
        announce.contentType = "text/plain";
        announce.supportsRanges = false;
        announce.body =
            QByteArray("d8:intervali5e12:min intervali2e8:completei1e10:incompletei1e5:peers6:") + peers + "e";
        m_server.serve(QStringLiteral("/announce"), announce);

        m_process = std::make_unique<platform::ChildProcess>(
            systemAria2c(),
            QStringList{QStringLiteral("--no-conf"), QStringLiteral("--enable-rpc"),
                        QStringLiteral("--rpc-listen-port=%1").arg(ports[1]), QStringLiteral("--rpc-secret=seeder"),
                        QStringLiteral("--rpc-listen-all=false"), QStringLiteral("--enable-dht=false"),
                        QStringLiteral("--enable-dht6=false"), QStringLiteral("--bt-enable-lpd=false"),
                        QStringLiteral("--enable-peer-exchange=false"), QStringLiteral("--interface=127.0.0.1"),
                        QStringLiteral("--disable-ipv6=true"), QStringLiteral("--listen-port=%1").arg(peerPort),
                        QStringLiteral("--bt-exclude-tracker=*"), QStringLiteral("--bt-tracker=") + trackerUrl(),
                        QStringLiteral("--seed-ratio=0.0"), QStringLiteral("--check-integrity=true"),
                        QStringLiteral("--max-overall-upload-limit=") + uploadLimit,
                        QStringLiteral("--file-allocation=none"), QStringLiteral("--dir=") + folder, torrentPath});
        m_process->setOutputToNull(platform::ChildProcess::Channel::Stdout);
        m_process->setOutputToNull(platform::ChildProcess::Channel::Stderr);
        EXPECT_TRUE(m_process->start());
        // Its info hash, once it has checked its files and seeds.
        Aria2cRPCClient seeder(ports[1], QStringLiteral("seeder"));
        QString infoHash;
        EXPECT_TRUE(waitUntil(
            [&] {
                const auto active = seeder.tellActive();
                if (!active || active->isEmpty() || active->first().status != QStringLiteral("active") ||
                    active->first().completedBytes() != active->first().totalBytes() || !active->first().infoHash)
                    return false;
                infoHash = *active->first().infoHash;
                return true;
            },
            std::chrono::seconds(30)))
            << "the seeder did not seed " << torrentPath.toStdString();
        if (infoHash.isEmpty())
            return {};
        return QStringLiteral("magnet:?xt=urn:btih:%1&dn=seeded").arg(infoHash);
    }

    [[nodiscard]] QString trackerUrl() const { return m_server.url(QStringLiteral("/announce")).toString(); }

private:
    TestHttpServer &m_server;
    std::unique_ptr<platform::ChildProcess> m_process;
};

} // namespace tarvio::test
