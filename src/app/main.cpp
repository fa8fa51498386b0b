#include "platform/log.h"

#include <QCoreApplication>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Tarvio"));
    tarvio::platform::logLine(QStringLiteral("[Tarvio] 启动"));
    return 0;
}
