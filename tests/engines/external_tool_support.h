#pragma once

#include "engines/external_process_engine.h"
#include "platform/log.h"
#include "storage/app_resource_bundle.h"
#include "storage/scoped_env.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvio::test {

// A shell script standing in for a tool where a test needs behaviour the real one cannot be
// made to show (exact argv, exit status, signal handling).
inline QString writeToolScript(const QString &dir, const QString &name, const QByteArray &body) {
    const QString path = QDir(dir).filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Every callback of a command-line engine, in arrival order.
class ExternalOutcomes {
public:
    struct Progress {
        qint64 downloaded = 0;
        qint64 total = 0;
        qint64 delta = 0;
    };
    struct End {
        bool completed = false;
        QString path;
        QString sha256;
        std::optional<ExternalDownloadError> error;
    };

    void attach(ExternalProcessEngine &engine) {
        engine.onProgress = [this](qint64 id, qint64 downloaded, qint64 total, qint64 delta) {
            std::lock_guard guard(m_mutex);
            m_progress[id].push_back({downloaded, total, delta});
        };
        engine.onComplete = [this](qint64 id, const QString &path, const QString &sha256) {
            std::lock_guard guard(m_mutex);
            m_ends[id].push_back({true, path, sha256, std::nullopt});
        };
        engine.onFailed = [this](qint64 id, const ExternalDownloadError &error) {
            std::lock_guard guard(m_mutex);
            m_ends[id].push_back({false, {}, {}, error});
        };
    }

    std::vector<End> ends(qint64 id) const {
        std::lock_guard guard(m_mutex);
        const auto it = m_ends.find(id);
        return it == m_ends.end() ? std::vector<End>{} : it->second;
    }
    std::vector<Progress> progress(qint64 id) const {
        std::lock_guard guard(m_mutex);
        const auto it = m_progress.find(id);
        return it == m_progress.end() ? std::vector<Progress>{} : it->second;
    }
    // The one end of the task, once it has arrived.
    std::optional<End> waitForEnd(qint64 id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        if (!waitUntil([&] { return !ends(id).empty(); }, timeout))
            return std::nullopt;
        return ends(id).front();
    }

private:
    mutable std::mutex m_mutex;
    std::map<qint64, std::vector<Progress>> m_progress;
    std::map<qint64, std::vector<End>> m_ends;
};

// Captures the log while it lives.
class ScopedLogCapture {
public:
    ScopedLogCapture() {
        platform::setLogSinkForTesting([this](const QString &line) {
            std::lock_guard guard(m_mutex);
            m_lines << line;
        });
    }
    ~ScopedLogCapture() { platform::setLogSinkForTesting({}); }
    ScopedLogCapture(const ScopedLogCapture &) = delete;
    ScopedLogCapture &operator=(const ScopedLogCapture &) = delete;

    QStringList lines() const {
        std::lock_guard guard(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

// A resources folder of its own for the life of the object, so that tools put into its Bin
// folder are the ones the application finds first.
class ScopedResourcesFolder {
public:
    ScopedResourcesFolder() {
        EXPECT_TRUE(m_dir.isValid());
        EXPECT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("Bin")));
        m_env.set("TARVIO_RESOURCE_DIR", m_dir.path());
        AppResourceBundle::resetForTesting();
    }
    ~ScopedResourcesFolder() { AppResourceBundle::resetForTesting(); }
    ScopedResourcesFolder(const ScopedResourcesFolder &) = delete;
    ScopedResourcesFolder &operator=(const ScopedResourcesFolder &) = delete;

    [[nodiscard]] QString binFolder() const { return m_dir.filePath(QStringLiteral("Bin")); }

private:
    QTemporaryDir m_dir;
    ScopedEnv m_env;
};

} // namespace tarvio::test
