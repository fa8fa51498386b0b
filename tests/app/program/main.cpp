// Runs one stored task's HTTP download the way the application does: the application's services
// on the folders of the environment, the engine built on them, and the application's handling of
// SIGINT and SIGTERM (running tasks are paused, so that their progress record is stored, then the
// program exits with status 0). Tests start it, stop or kill it and start it again.
//
//   tarvio_quit_program TASK_ID URL OUTPUT
//
// The stored progress record of the task, if any, is where the download goes on from. Exits 0
// once the download completed (printing "completed <sha256>") or after a signal, 1 when the
// download failed, 2 on bad arguments.
#include "app/application_services.h"
#include "app/quit_on_signals.h"
#include "engines/download_engine.h"
#include "engines/download_task_progress.h"
#include "platform/dispatch.h"
#include "storage/database_manager.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace {

using namespace tarvio;

class ExitingEvents final : public DownloadEvents {
public:
    void downloadProgress(const DownloadProgress &) override {}
    void downloadRetrying(const DownloadRetry &) override {}
    void downloadCompleted(const DownloadCompletion &completion) override {
        std::printf("completed %s\n", qPrintable(completion.sha256));
        std::fflush(stdout);
        platform::dispatchMain([] { QCoreApplication::exit(0); });
    }
    void downloadFailed(qint64, const EngineFailure &failure) override {
        std::fprintf(stderr, "failed %s\n", qPrintable(failure.message));
        platform::dispatchMain([] { QCoreApplication::exit(1); });
    }
};

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    bool idOk = false;
    const qint64 taskId = arguments.value(1).toLongLong(&idOk);
    if (arguments.size() != 4 || !idOk)
        return 2;

    const CoreServices services = makeApplicationServices();
    ExitingEvents events;
    DownloadEngine engine(services, events);
    const QuitOnSignals quit([&engine] { engine.pauseAll(); });

    ProgressiveDownloadPlan plan;
    plan.url = arguments.at(2);
    plan.outputPath = arguments.at(3);
    plan.maxConnections = 1;
    const auto record = services.taskStore->fetchTask(taskId);
    if (!record)
        return 1;
    if (*record) {
        plan.totalSize = (*record)->fileSize;
        if ((*record)->progressJson)
            plan.existingProgress = decodeTaskProgress(*(*record)->progressJson);
    }
    if (!engine.startDownload(taskId, plan, 0))
        return 1;
    return app.exec();
}
