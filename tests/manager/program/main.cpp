// Runs the download manager the way the application does: the application's services on the
// folders of the environment (HOME, XDG_*), the site handlers installed, the manager built on
// them. Tests kill it at any moment and start it again.
//
//   tarvio_manager_program add DOWNLOAD_FOLDER URL...
//       Sets the download folder, then adds each URL as the window would: the input goes to the
//       manager, and its preview is confirmed with the defaults (a page: its first quality with
//       a picture in mp4; a direct file: its own name). Nothing downloads. Prints
//       "task <id> <url>" for each task and exits 0; 1 when an input gave no preview.
//   tarvio_manager_program run
//       Restores the stored tasks, which start on their own. Every 50 ms it prints the stored
//       state of each task that changed: "status <id> <status> <stage> <bytes on record>".
//       Exits 0 once every task completed (after "done <id> <file>" for each), 1 when one failed.
#include "app/application_services.h"
#include "extractor/site_handler_setup.h"
#include "manager/download_manager.h"
#include "manager/intake/parse_flow.h"
#include "manager/state/download_manager_options.h"
#include "sites/download_task_creation_request.h"
#include "storage/database_manager.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

using namespace tarvio;

void print(const QString &line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// Confirms each preview the way its sheet would with the defaults, one input after the other.
class Adder final : public QObject {
public:
    Adder(DownloadManager &manager, QStringList urls) : m_manager(manager), m_urls(std::move(urls)) {
        connect(&manager, &DownloadManager::changed, this, &Adder::check);
    }
    void next() {
        if (m_urls.isEmpty()) {
            QCoreApplication::exit(0);
            return;
        }
        m_current = m_urls.takeFirst();
        m_countBefore = m_manager.items().size();
        m_manager.parseFlow().handleAddUrl(m_current, QStringLiteral("manual"));
    }

private:
    void check() {
        if (m_current.isEmpty() || m_manager.parseFlow().isParsing())
            return;
        if (m_manager.items().size() > m_countBefore) {
            print(QStringLiteral("task %1 %2").arg(m_manager.items().first().dbId.value_or(0)).arg(m_current));
            m_current.clear();
            QTimer::singleShot(0, this, &Adder::next);
            return;
        }
        if (const auto &info = m_manager.parseFlow().parsedVideoInfo()) {
            DownloadTaskCreationRequest request;
            request.fileName = info->title.isEmpty() ? QStringLiteral("clip") : info->title;
            request.format = QStringLiteral("mp4");
            for (const VideoQuality &quality : info->qualities) {
                if (request.qualityId.isEmpty() && quality.height > 0)
                    request.qualityId = quality.id;
            }
            const ParsedVideoInfo parsed = *info;
            m_manager.parseFlow().setShowPreviewSheet(false);
            m_manager.parseFlow().enqueueDownloadFromRequest(parsed, request, m_current);
        } else if (const auto &file = m_manager.parseFlow().parsedHTTPFileInfo()) {
            const QString name = QFileInfo(file->suggestedFileName).completeBaseName();
            m_manager.parseFlow().setShowPreviewSheet(false);
            m_manager.parseFlow().startHTTPFileDownloadFromPreview(name);
        } else if (m_manager.parseFlow().parseError()) {
            std::fprintf(stderr, "no preview for %s: %s\n", qPrintable(m_current), qPrintable(m_manager.parseFlow().parseError()->detail));
            QCoreApplication::exit(1);
        }
    }

    DownloadManager &m_manager;
    QStringList m_urls;
    QString m_current;
    qsizetype m_countBefore = 0;
};

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));
    const QStringList arguments = QCoreApplication::arguments();
    const QString mode = arguments.value(1);
    if (!(mode == QStringLiteral("add") && arguments.size() >= 4) && !(mode == QStringLiteral("run") && arguments.size() == 2))
        return 2;

    const CoreServices services = makeApplicationServices();
    const YTDLPBridgeEnvironment environment = installSiteHandlers(services);
    (void)environment;

    if (mode == QStringLiteral("add")) {
        DownloadManager::Options options;
        options.loadPersistedState = false;
        options.prepareNotifications = false;
        options.maxRunningDownloads = 0;
        DownloadManager manager(services, options);
        manager.settings().setDownloadPath(arguments.at(2));
        manager.settings().setShowNotifications(false);
        manager.settings().setAutoStart(true);
        Adder adder(manager, arguments.mid(3));
        QTimer::singleShot(0, &adder, &Adder::next);
        return app.exec();
    }

    DownloadManager::Options options;
    options.prepareNotifications = false;
    DownloadManager manager(services, options);
    std::map<qint64, QString> printed;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        const auto tasks = services.taskStore->fetchAllTasks();
        if (!tasks)
            return;
        bool allCompleted = !tasks->isEmpty();
        for (const DownloadTaskRecord &task : *tasks) {
            // The bytes on record: the size column, or the resume state of a ranged or a
            // fragment download.
            qint64 bytes = task.downloadedSize;
            if (const auto resume = task.resumeState()) {
                bytes = std::max(bytes, resume->downloadedBytes);
                bytes = std::max(bytes, (resume->videoFragment ? resume->videoFragment->downloadedBytes : 0) +
                                            (resume->audioFragment ? resume->audioFragment->downloadedBytes : 0));
            }
            const QString line = QStringLiteral("status %1 %2 %3 %4")
                                     .arg(task.id)
                                     .arg(task.status, task.taskStage.value_or(QStringLiteral("-")))
                                     .arg(bytes);
            if (printed[task.id] != line) {
                printed[task.id] = line;
                print(line);
            }
            if (task.status == QStringLiteral("failed")) {
                QCoreApplication::exit(1);
                return;
            }
            allCompleted = allCompleted && task.status == QStringLiteral("completed");
        }
        if (allCompleted) {
            for (const DownloadTaskRecord &task : *tasks)
                print(QStringLiteral("done %1 %2").arg(task.id).arg(task.filePath.value_or(QString())));
            QCoreApplication::exit(0);
        }
    });
    poll.start(50);
    return app.exec();
}
