// The main of the user journeys: a private Xvfb for each test process, then the journeys.
#include "support/private_xvfb_main.h"

int main(int argc, char **argv) {
    return tarvio::test::runTestsOnPrivateXvfb(argc, argv, [] {
        QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));
        // A journey closes the window and starts the application again in this process; only the
        // test ends the process.
        QApplication::setQuitOnLastWindowClosed(false);
    });
}
