// Runs the aria2 engine the way the application does, for the tests that kill it and look at
// what it left:
//
//   tarvio_aria2_program STATE_FOLDER RPC_PORT DHT_PORT LISTEN_PORT [URL OUTPUT_FILE]
//       Starts the daemon (kept on loopback) on the given folder and ports, hands it the plain
//       download URL -> OUTPUT_FILE when given, prints "ready <daemon pid>" once the download is
//       bound, and then waits to be killed. Exits 1 when the daemon does not start.
#include "support/recording_events.h"
#include "support/test_services.h"
#include "torrent/aria2c_rpc_downloader.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char **argv) {
    using namespace tarvio;
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 5 && arguments.size() != 7) {
        std::fputs("usage: tarvio_aria2_program STATE_FOLDER RPC_PORT DHT_PORT LISTEN_PORT [URL OUTPUT_FILE]\n", stderr);
        return 2;
    }
    test::TestServices services;
    test::RecordingEvents events;
    Aria2cDaemonConfig config;
    config.stateDirectory = arguments[1];
    config.rpcPort = quint16(arguments[2].toUInt());
    config.dhtPort = quint16(arguments[3].toUInt());
    config.listenPortFirst = config.listenPortLast = quint16(arguments[4].toUInt());
    config.loopbackOnly = true;
    config.debugLogPath = arguments[1] + QStringLiteral("/debug.log");
    // Never stopped: the test kills this process, and the daemon goes with it.
    auto *engine = new Aria2cRPCDownloader(services.services(), events, config);
    if (!engine->ensureDaemonRunning())
        return 1;
    if (arguments.size() == 7) {
        ProgressiveDownloadPlan plan;
        plan.url = arguments[5];
        plan.outputPath = arguments[6];
        if (!engine->startDownload(1, plan, 0))
            return 1;
        while (!engine->taskBindings().contains(1))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("ready %d\n", int(engine->daemon().processId()));
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(60));
}
