#pragma once

// Pieces the benchmark programs share: memory figures of the process, core services on a
// temporary folder, and the arguments that put a widget benchmark on the offscreen platform.
#include "platform/desktop_notifier.h"
#include "platform/secret_store.h"
#include "platform/settings_store.h"
#include "platform/tool_locator.h"
#include "storage/cookie_manager.h"
#include "storage/core_services.h"
#include "storage/database_manager.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <memory>
#include <vector>

namespace tarvio::bench {

// A field of /proc/self/status ("VmRSS", "VmHWM") in MiB; 0 when it cannot be read.
inline double statusMiB(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const qsizetype length = qsizetype(std::strlen(field));
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field) && line.size() > length && line[length] == ':')
            return line.mid(length + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// Every core service on `dir`: a task store at `storePath` (in `dir` when empty), in-memory
// settings and secrets, no desktop notifications, tools only from the resources' Bin folder.
inline CoreServices temporaryServices(const QTemporaryDir &dir, const QString &storePath = {}) {
    CoreServices services;
    services.paths = {dir.filePath(QStringLiteral("data")), dir.filePath(QStringLiteral("cache")),
                      dir.filePath(QStringLiteral("resources"))};
    services.taskStore = std::make_shared<DatabaseManager>(
        storePath.isEmpty() ? dir.filePath(QStringLiteral("downloads.db")) : storePath);
    services.cookieStore = std::make_shared<CookieManager>(dir.filePath(QStringLiteral("cookies")),
                                                           dir.filePath(QStringLiteral("exports")));
    services.settings = platform::makeMemorySettingsStore();
    services.secrets = platform::makeMemorySecretStore();
    services.notifier = platform::makeNoDesktopNotifier();
    services.tools = std::make_shared<platform::ToolLocator>(services.paths.binFolder(), QStringList{});
    return services;
}

// The program's arguments, with "-platform offscreen" added when neither a platform nor a
// display is set; ends with the null that QApplication wants after the last one.
class OffscreenArguments {
public:
    OffscreenArguments(int argc, char **argv) : m_arguments(argv, argv + argc) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
            m_arguments.push_back(m_platformOption);
            m_arguments.push_back(m_offscreen);
        }
        m_count = int(m_arguments.size());
        m_arguments.push_back(nullptr);
    }
    int &count() { return m_count; }
    char **values() { return m_arguments.data(); }

private:
    char m_platformOption[10] = "-platform";
    char m_offscreen[10] = "offscreen";
    std::vector<char *> m_arguments;
    int m_count = 0;
};

} // namespace tarvio::bench
