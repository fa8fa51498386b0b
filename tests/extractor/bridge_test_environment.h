#pragma once

#include "extractor/ytdlp_bridge_environment.h"
#include "extractor/ytdlp_helper_discovery.h"
#include "extractor/ytdlp_json_bridge.h"
#include "platform/log.h"
#include "platform/settings_store.h"
#include "platform/tool_locator.h"
#include "storage/cookie_manager.h"
#include "support/test_services.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

namespace tarvio::test {

// What the bridge works with, on one temporary folder for the life of a test: the core services
// of TestServices (cookie store, in-memory settings, tools from its Bin folder then only
// /usr/bin and /bin, so no stray tarvio_helper or deno of the machine is found), a home folder
// for the browsers' cookie stores, a temporary folder for the extractor's output files, one
// discovery on those tools, and a captured log. Nothing of the process is swapped but the log
// sink.
class BridgeTestEnvironment {
public:
    BridgeTestEnvironment() {
        for (const char *sub : {"home", "tmp"})
            EXPECT_TRUE(QDir().mkpath(path(sub)));
        m_bridge.cookieStore = m_services.services().cookieStore;
        m_bridge.settings = m_services.services().settings;
        m_bridge.secrets = m_services.services().secrets;
        m_bridge.discovery = std::make_shared<const YTDLPHelperDiscovery>(m_services.services().tools);
        m_bridge.homeFolder = home();
        m_bridge.temporaryFolder = tmpDir();
        platform::setLogSinkForTesting([this](const QString &line) {
            std::lock_guard guard(m_logLock);
            m_log.append(line);
        });
    }

    ~BridgeTestEnvironment() { platform::setLogSinkForTesting({}); }

    BridgeTestEnvironment(const BridgeTestEnvironment &) = delete;
    BridgeTestEnvironment &operator=(const BridgeTestEnvironment &) = delete;

    [[nodiscard]] CoreServices &services() { return m_services.services(); }
    [[nodiscard]] CookieManager &cookies() { return *m_services.services().cookieStore; }
    [[nodiscard]] platform::SettingsStore &settings() { return *m_services.services().settings; }

    // The bridge environment of this test. Handlers and parses made with it see the programs
    // that are in place when its discovery first looks (on the first parse).
    [[nodiscard]] const YTDLPBridgeEnvironment &bridge() const { return m_bridge; }
    [[nodiscard]] const YTDLPHelperDiscovery &discovery() const { return *m_bridge.discovery; }
    // Looks for programs in the Bin folder, then in `folders`, with a discovery that has not
    // looked yet (bridge() gives the new one; handlers made before keep the old one).
    void setSearchPath(const QStringList &folders) {
        services().tools = std::make_shared<platform::ToolLocator>(binDir(), folders);
        m_bridge.discovery = std::make_shared<const YTDLPHelperDiscovery>(services().tools);
    }
    void setSiteKeyResolver(SiteKeyResolver resolver) { m_bridge.siteKeyResolver = std::move(resolver); }

    [[nodiscard]] QString path(const char *sub) const { return m_services.path(QLatin1String(sub)); }
    [[nodiscard]] QString home() const { return path("home"); }
    [[nodiscard]] QString binDir() const { return m_services.binFolder(); }
    [[nodiscard]] QString tmpDir() const { return path("tmp"); }

    // Writes an executable /bin/sh script as the Bin folder's tarvio_helper. It answers
    // "--version" itself (so discovery accepts it); `body` handles every other run.
    QString writeHelper(const QString &body) {
        return writeScript(binDir() + QStringLiteral("/tarvio_helper"),
                           QStringLiteral("[ \"$1\" = \"--version\" ] && { echo 2099.01.01; exit 0; }\n") + body);
    }

    // A script that appends its arguments (one per line, then "--") to `argvLog()`, and the
    // cookie file it is handed with "--cookies" (its lines, then "--") to `cookieLog()`, then
    // runs `body`.
    QString writeRecordingHelper(const QString &body) {
        return writeHelper(QStringLiteral("prev=; for a in \"$@\"; do printf '%s\\n' \"$a\" >> '%1'\n"
                                          "[ \"$prev\" = --cookies ] && { cat \"$a\"; echo; echo --; } >> '%2'\n"
                                          "prev=$a; done\n"
                                          "echo -- >> '%1'\n")
                               .arg(argvLog(), cookieLog()) +
                           body);
    }

    [[nodiscard]] QString argvLog() const { return path("argv.log"); }
    [[nodiscard]] QString cookieLog() const { return path("cookies.log"); }

    // The recorded argument lists, one per run.
    [[nodiscard]] QList<QStringList> recordedRuns() const {
        // An empty argument is kept, but not an empty line before the first one.
        return recordedBlocks(argvLog(), [](const QString &line, const QStringList &block) {
            return !line.isEmpty() || !block.isEmpty();
        });
    }

    // The cookies of each cookie file the recording helper was handed, in order: the Netscape
    // lines that hold a cookie (comments and blank lines left out).
    [[nodiscard]] QList<QStringList> recordedCookieFiles() const {
        return recordedBlocks(cookieLog(), [](const QString &line, const QStringList &) {
            return !line.trimmed().isEmpty() &&
                   (!line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1String("#HttpOnly_")));
        });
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

    // Creates `relative` under the home folder (a folder when it ends in "/", else an empty
    // file).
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
    // The blocks of the file at `path`, each ended by a line "--", with the lines `keep` takes
    // (given the block so far); none when the file is missing.
    static QList<QStringList> recordedBlocks(const QString &path,
                                             const std::function<bool(const QString &, const QStringList &)> &keep) {
        QFile file(path);
        QList<QStringList> blocks;
        if (!file.open(QIODevice::ReadOnly))
            return blocks;
        QStringList current;
        for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
            if (line == QLatin1String("--")) {
                blocks.append(current);
                current.clear();
            } else if (keep(line, current)) {
                current.append(line);
            }
        }
        return blocks;
    }

    TestServices m_services;
    YTDLPBridgeEnvironment m_bridge;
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
