#pragma once

// What the benchmark programs share: the process's memory figures, and the arguments that put a
// window benchmark on the offscreen platform.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <cstring>
#include <vector>

namespace tarvio::bench {

// A field of /proc/self/status ("VmRSS", "VmHWM") in MiB; 0 when it cannot be read.
inline double statusMiB(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const auto length = qsizetype(std::strlen(field));
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field) && line.size() > length && line[length] == ':')
            return line.mid(length + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

// The program's arguments for QApplication, with "-platform offscreen" added when neither a
// platform is chosen nor a display is there. Must outlive the application.
class WindowArguments {
public:
    WindowArguments(int argc, char **argv) : m_arguments(argv, argv + argc) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
            m_arguments.push_back(m_platformOption);
            m_arguments.push_back(m_offscreen);
        }
        count = static_cast<int>(m_arguments.size());
        m_arguments.push_back(nullptr);
    }
    WindowArguments(const WindowArguments &) = delete;
    WindowArguments &operator=(const WindowArguments &) = delete;

    int count = 0;
    [[nodiscard]] char **values() { return m_arguments.data(); }

private:
    char m_platformOption[10] = "-platform";
    char m_offscreen[10] = "offscreen";
    std::vector<char *> m_arguments;
};

} // namespace tarvio::bench
