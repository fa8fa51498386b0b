// Runs the whole application as a user starts it, on the folders of the environment, and adds
// one download through the window: the address typed into the URL field, Download pressed on the
// preview sheet (for a torrent: "download all" on its file list). Then it goes on like the
// application until it quits or is killed. The journeys start it to kill it in the middle of a
// download, or to stop it in the middle of a parse.
//
//   tarvio_journey_program SCREENSHOT_DIR JOURNEY URL [enter]
//
// Prints "added" once the task's row (for a page: the new row) is downloading and shows some
// progress (for a recording: some bytes recorded). With "enter" it only types the address and
// presses Return, and prints "entered".
// Exits 1 when the window never offered the download, 2 on bad arguments.
#include "journeys/window_driver.h"

#include <QApplication>

#include <cstdio>

namespace {

namespace journey = tarvio::test::journey;

// A row that `rowsBefore` did not show, or the row of `url`, downloads and shows some progress.
bool downloadingWithProgress(const QString &url, const QStringList &rowsBefore) {
    return tarvio::test::waitUntil(
        [&] {
            for (const QString &row : journey::shownUrls()) {
                if (row != url && rowsBefore.contains(row))
                    continue;
                const auto task = journey::shownTask(row);
                // A recording has no size to show progress against: its bytes count.
                if (task && task->state == tarvio::DownloadState::downloading &&
                    (task->progress > 0 || task->downloadedBytes > 0))
                    return true;
            }
            return false;
        },
        journey::kPatience);
}

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));
    const QStringList arguments = QCoreApplication::arguments();
    const bool enterOnly = arguments.size() == 5 && arguments.at(4) == QLatin1String("enter");
    if (arguments.size() != 4 && !enterOnly)
        return 2;
    journey::Screenshots screenshots(arguments.at(1), arguments.at(2));
    const QString url = arguments.at(3);
    return tarvio::runApplication(app, {}, journey::managerOptions(), [&](tarvio::Application &) {
        screenshots.take(QStringLiteral("started"));
        const QStringList rowsBefore = journey::shownUrls();
        if (!journey::enterUrl(url) ||
            (!enterOnly && !(journey::acceptOffer(screenshots) && downloadingWithProgress(url, rowsBefore)))) {
            QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
            return;
        }
        if (!enterOnly)
            screenshots.take(QStringLiteral("downloading"));
        std::puts(enterOnly ? "entered" : "added");
        std::fflush(stdout);
    });
}
