#pragma once

#include "engines/downloader.h"
#include "platform/log.h"
#include "support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvio::test {

// A shell script standing in for a tool where a test needs behaviour the real one cannot be
// made to show (exact argv, exit status, signal handling), in a folder of the test's choice.
inline QString writeToolScript(const QString &dir, const QString &name, const QByteArray &body) {
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// The lines of a text file a fake tool wrote (none while it does not exist).
inline QStringList readLines(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace tarvio::test
