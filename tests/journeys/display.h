#pragma once

// The journeys' display as a person meets it: keys and pointer moves sent through the X server
// (xdotool), so that they reach whichever window the display gives them to and not a widget of
// the test's choosing; where a window really stands (xwininfo); and a window manager (openbox)
// for the journeys that need one. Every program runs on the display of this process (DISPLAY).

#include "platform/child_process.h"
#include "support/wait.h"

#include <QApplication>
#include <QRect>
#include <QRegularExpression>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tarvio::test::journey {

// Runs `program` with `arguments` to its end; its standard output, or nothing when it could not
// run or failed.
inline std::optional<QString> runDisplayTool(const QString &program, const QStringList &arguments) {
    platform::ChildProcess process(program, arguments);
    if (!process.start())
        return std::nullopt;
    if (!process.waitForExit(std::chrono::seconds(30))) {
        process.kill();
        (void)process.waitForExit(std::chrono::seconds(5));
        return std::nullopt;
    }
    if (!process.exitStatus().succeeded())
        return std::nullopt;
    return QString::fromUtf8(process.stdoutData());
}

// Presses and releases one key ("Return", "Escape", "ctrl+comma") on the display's keyboard: it
// goes to the window that has the input focus, as a person's key does.
inline bool pressKey(const QString &key) {
    return runDisplayTool(QStringLiteral("xdotool"), {QStringLiteral("key"), key}).has_value();
}

// Types `text` on the display's keyboard, into the window that has the input focus.
inline bool typeText(const QString &text) {
    const QStringList arguments{QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("1"), text};
    return runDisplayTool(QStringLiteral("xdotool"), arguments).has_value();
}

// Moves the display's pointer to `global` (screen coordinates).
inline bool movePointer(const QPoint &global) {
    return runDisplayTool(QStringLiteral("xdotool"),
                          {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())})
        .has_value();
}

// The rectangle of the window's content on the screen as the X server has it now, whatever the
// toolkit believes; nothing when the window is not on the display.
inline std::optional<QRect> displayedRect(const QWidget &window) {
    const auto info = runDisplayTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window.winId())});
    if (!info)
        return std::nullopt;
    const auto number = [&](const char *field) -> std::optional<int> {
        const auto match = QRegularExpression(QString::fromLatin1(field) + QStringLiteral(":\\s*(-?\\d+)")).match(*info);
        return match.hasMatch() ? std::optional<int>(match.captured(1).toInt()) : std::nullopt;
    };
    const auto x = number("Absolute upper-left X"), y = number("Absolute upper-left Y");
    const auto width = number("Width"), height = number("Height");
    if (!x || !y || !width || !height || !info->contains(QStringLiteral("IsViewable")))
        return std::nullopt;
    return QRect(*x, *y, *width, *height);
}

// Whether `window` stands centred over `reference` on the screen, to a pixel (odd sizes round).
inline bool isCentredOver(const QWidget &window, const QWidget &reference) {
    const auto inner = displayedRect(window);
    const auto outer = displayedRect(reference);
    if (!inner || !outer)
        return false;
    const QPoint offset = inner->center() - outer->center();
    return std::abs(offset.x()) <= 1 && std::abs(offset.y()) <= 1;
}

// Whether the display gives the keys to `window`, and inside it to `within` or one of its
// children.
inline bool hasKeyboard(const QWidget &window, const QWidget &within) {
    const QWidget *focus = QApplication::focusWidget();
    return QGuiApplication::focusWindow() && QGuiApplication::focusWindow() == window.windowHandle() && focus &&
           (focus == &within || within.isAncestorOf(focus));
}

// Openbox with its default settings on the display of this process, from start() until the
// object goes; it ends by its process id.
class WindowManager {
public:
    WindowManager() = default;
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;
    ~WindowManager() {
        if (m_process) {
            m_process->terminate();
            if (!m_process->waitForExit(std::chrono::seconds(10)))
                m_process->kill();
        }
    }

    // True once openbox manages the display: it has announced itself on the root window.
    bool start() {
        m_process = std::make_unique<platform::ChildProcess>(QStringLiteral("openbox"),
                                                             QStringList{QStringLiteral("--sm-disable")});
        m_process->setOutputToNull(platform::ChildProcess::Channel::Stdout);
        m_process->setOutputToNull(platform::ChildProcess::Channel::Stderr);
        if (!m_process->start())
            return false;
        return waitUntil(
            [] {
                const auto root = runDisplayTool(QStringLiteral("xprop"),
                                                 {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
                return root && root->contains(QStringLiteral("window id"));
            },
            std::chrono::seconds(60));
    }

    // Its process id; -1 before start().
    [[nodiscard]] pid_t pid() const { return m_process ? m_process->pid() : -1; }

private:
    std::unique_ptr<platform::ChildProcess> m_process;
};

} // namespace tarvio::test::journey
