#pragma once

#include "extractor/ytdlp_helper_discovery.h"
#include "extractor/ytdlp_json_bridge.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "storage/app_resource_bundle.h"
#include "storage/cookie_manager.h"
#include "storage/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

namespace tarvio::test {

// Everything the bridge reads from the process, pointed at one temporary folder for the life
// of a test: HOME (browser stores), the XDG folders (cookie store and exports), TMPDIR (the
// extractor's output file), an in-memory settings store, a fresh shared cookie store, a fresh
// discovery over `binDir()` and a captured log. Restores it all afterwards.
class BridgeTestEnvironment {
public:
    BridgeTestEnvironment() {
        EXPECT_TRUE(m_root.isValid());
        for (const char *sub : {"home", "data", "cache", "config", "tmp", "bin"})
            QDir().mkpath(m_root.filePath(QLatin1String(sub)));
        m_env.set("HOME", path("home"));
        m_env.set("XDG_DATA_HOME", path("data"));
        m_env.set("XDG_CACHE_HOME", path("cache"));
        m_env.set("XDG_CONFIG_HOME", path("config"));
        m_env.set("TMPDIR", path("tmp"));
        // Only system folders: no stray tarvio_helper or deno of the machine is found.
        m_env.set("PATH", QStringLiteral("/usr/bin:/bin"));
        platform::SettingsStore::setShared(platform::makeMemorySettingsStore());
        CookieManager::resetSharedForTesting();
        YTDLPJSONBridge::resetDiscoveryForTesting(path("bin"));
        YTDLPJSONBridge::setSiteKeyResolver({});
        platform::setLogSinkForTesting([this](const QString &line) {
            std::lock_guard guard(m_logLock);
            m_log.append(line);
        });
    }

    ~BridgeTestEnvironment() {
        platform::setLogSinkForTesting({});
        YTDLPJSONBridge::setSiteKeyResolver({});
        YTDLPJSONBridge::resetDiscoveryForTesting();
        CookieManager::resetSharedForTesting();
        platform::SettingsStore::setShared(platform::makeMemorySettingsStore());
    }

    BridgeTestEnvironment(const BridgeTestEnvironment &) = delete;
    BridgeTestEnvironment &operator=(const BridgeTestEnvironment &) = delete;

    [[nodiscard]] QString path(const char *sub) const { return m_root.filePath(QLatin1String(sub)); }
    [[nodiscard]] QString home() const { return path("home"); }
    [[nodiscard]] QString binDir() const { return path("bin"); }
    [[nodiscard]] QString tmpDir() const { return path("tmp"); }
    ScopedEnv &env() { return m_env; }

    // Writes an executable /bin/sh script as the resources' tarvio_helper. It answers
    // "--version" itself (so discovery accepts it); `body` handles every other run.
    QString writeHelper(const QString &body) {
        return writeScript(binDir() + QStringLiteral("/tarvio_helper"),
                           QStringLiteral("[ \"$1\" = \"--version\" ] && { echo 2099.01.01; exit 0; }\n") + body);
    }

    // A script that appends its arguments (one per line, then "--") to `argvLog()`, then runs
    // `body`.
    QString writeRecordingHelper(const QString &body) {
        return writeHelper(QStringLiteral("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'; done\n"
                                          "echo -- >> '%1'\n")
                               .arg(argvLog()) +
                           body);
    }

    [[nodiscard]] QString argvLog() const { return path("argv.log"); }

    // The recorded argument lists, one per run.
    [[nodiscard]] QList<QStringList> recordedRuns() const {
        QFile file(argvLog());
        QList<QStringList> runs;
        if (!file.open(QIODevice::ReadOnly))
            return runs;
        QStringList current;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            if (line == QLatin1String("--")) {
                runs.append(current);
                current.clear();
            } else if (!line.isEmpty() || !current.isEmpty()) {
                current.append(line);
            }
        }
        return runs;
    }

    static QString writeScript(const QString &filePath, const QString &body) {
        QFile file(filePath);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray("#!/bin/sh\n") + body.toUtf8());
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                            QFileDevice::ReadGroup | QFileDevice::ExeGroup);
        return filePath;
    }

    // Creates `relative` under HOME (a folder when it ends in "/", else an empty file).
    void touchInHome(const QString &relative) {
        const QString full = home() + QLatin1Char('/') + relative;
        if (relative.endsWith(QLatin1Char('/'))) {
            QDir().mkpath(full);
            return;
        }
        QDir().mkpath(QFileInfo(full).absolutePath());
        QFile file(full);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    }

    [[nodiscard]] QStringList log() const {
        std::lock_guard guard(m_logLock);
        return m_log;
    }
    [[nodiscard]] bool logContains(const QString &needle) const {
        for (const QString &line : log()) {
            if (line.contains(needle))
                return true;
        }
        return false;
    }

    // Files left in the temporary folder (the extractor's output files must never stay).
    [[nodiscard]] QStringList tmpFiles() const {
        return QDir(tmpDir()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

private:
    QTemporaryDir m_root;
    ScopedEnv m_env;
    mutable std::mutex m_logLock;
    QStringList m_log;
};

// Collects progress texts (called on the parse's thread).
struct ProgressLog {
    std::mutex lock;
    QStringList texts;
    YTDLPJSONBridge::ProgressCallback callback() {
        return [this](const QString &text) {
            std::lock_guard guard(lock);
            texts.append(text);
        };
    }
    QStringList snapshot() {
        std::lock_guard guard(lock);
        return texts;
    }
};

} // namespace tarvio::test
