// Runs the whole application as a user starts it, on the folders of the environment, and adds
// one download through the window: the address typed into the URL field, Download pressed on the
// preview sheet (for a torrent: "download all" on its file list). Then it goes on like the application until it quits or is killed. The journeys
// start it to kill it in the middle of a download.
//
//   tarvio_journey_program SCREENSHOT_DIR JOURNEY URL
//
// Prints "added" once the task's row is downloading and shows some progress. Exits 1 when the window never offered the
// download, 2 on bad arguments.
#include "journeys/window_driver.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 4)
        return 2;
    namespace journey = tarvio::test::journey;
    journey::Screenshots screenshots(arguments.at(1), arguments.at(2));
    const QString url = arguments.at(3);
    return tarvio::runApplication(app, journey::managerOptions(), [&](tarvio::Application &) {
        screenshots.take(QStringLiteral("started"));
        const bool added = journey::enterUrl(url) && journey::acceptOffer(screenshots) &&
                           journey::waitForState(url, tarvio::DownloadState::downloading) &&
                           tarvio::test::waitUntil([&] {
                               const auto task = journey::shownTask(url);
                               return task && task->progress > 0;
                           }, journey::kPatience);
        if (!added) {
            QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
            return;
        }
        screenshots.take(QStringLiteral("downloading"));
        std::printf("added\n");
        std::fflush(stdout);
    });
}
