#pragma once

// Drives the real application the way a person does: widgets are found by their object names
// among the application's windows, and typed into and clicked with QTest's input events, or with
// keys on the display's keyboard where it matters which window has the keyboard. Shared by the
// journeys and the journey program.

#include "app/application.h"
#include "engines/external_process_engine.h"
#include "journeys/display.h"
#include "support/wait.h"
#include "torrent/aria2c_test_environment.h"
#include "ui/download_list_screen.h"
#include "ui/main_window.h"
#include "ui/sheets/sheet_dialog.h"
#include "ui/list/task_list_view.h"
#include "ui/list/task_row_delegate.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QHelpEvent>
#include <QLineEdit>
#include <QPainter>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <chrono>

namespace tarvio::test::journey {

using namespace std::chrono_literals;

// Long enough for a slow, sanitized build on a busy machine; a journey that waits this long has
// failed.
inline constexpr std::chrono::milliseconds kPatience = 180s;

// Where a journey keeps the ports of its aria2c daemon, "RPC,DHT,LISTEN", so that every start
// of the application in the journey (the journey program's too) uses the same ones, as the
// application's fixed ports would.
inline constexpr char kAria2PortsVariable[] = "TARVIO_JOURNEY_ARIA2_PORTS";
// The trackers on 127.0.0.1 that a journey's aria2c daemon announces to, "URL,URL" (none when
// unset): how a journey's magnet finds the local seeder of its torrent.
inline constexpr char kAria2TrackersVariable[] = "TARVIO_JOURNEY_ARIA2_TRACKERS";

// The manager as the application makes it, with its aria2c daemon kept on loopback and on the
// journey's ports (free ones when it has none), so that journeys running side by side (and an
// application of the machine's user) never share one.
inline DownloadManager::Options managerOptions() {
    DownloadManager::Options options;
    std::vector<quint16> ports;
    for (const QString &port : qEnvironmentVariable(kAria2PortsVariable).split(QLatin1Char(','), Qt::SkipEmptyParts))
        ports.push_back(port.toUShort());
    if (ports.size() != 3)
        ports = freeLoopbackPorts(3);
    keepOnLoopbackPorts(options.aria2Config, ports);
    options.aria2Config.loopbackTrackers =
        qEnvironmentVariable(kAria2TrackersVariable).split(QLatin1Char(','), Qt::SkipEmptyParts);
    // A stalled recording waits longer than any journey lasts: only the application's end can
    // end its recorder then.
    options.externalTiming = ExternalProcessEngine::Timing{};
    options.externalTiming->inputStallTimeout = std::chrono::hours(1);
    return options;
}

// The visible widget of type T called `name` in any window of the application; null when none is
// on screen.
template <class T = QWidget>
T *visible(const QString &name) {
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (!window->isVisible())
            continue;
        if (auto *self = qobject_cast<T *>(window); self && window->objectName() == name)
            return self;
        for (T *found : window->findChildren<T *>(name)) {
            if (found->isVisible())
                return found;
        }
    }
    return nullptr;
}

// Waits until the widget is on screen; null when it never came.
template <class T = QWidget>
T *waitForVisible(const QString &name) {
    T *found = nullptr;
    waitUntil([&] { return (found = visible<T>(name)) != nullptr; }, kPatience);
    return found;
}

inline void click(QWidget &widget) { QTest::mouseClick(&widget, Qt::LeftButton, {}, widget.rect().center()); }

// Clicks the button called `name` once it is on screen and enabled; false when it never was.
inline bool clickButton(const QString &name) {
    QAbstractButton *button = nullptr;
    waitUntil([&] { return (button = visible<QAbstractButton>(name)) && button->isEnabled(); }, kPatience);
    if (!button || !button->isEnabled())
        return false;
    click(*button);
    return true;
}

// Saves what the user sees, the main window with the sheet over it, as one picture per step:
// <dir>/<journey>-<nn>-<step>.png.
class Screenshots {
public:
    Screenshots(QString directory, QString journey) : m_directory(std::move(directory)), m_journey(std::move(journey)) {
        QDir().mkpath(m_directory);
    }

    void take(const QString &step) {
        QWidget *window = nullptr;
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (top->isVisible() && qobject_cast<ui::MainWindow *>(top))
                window = top;
        }
        if (!window)
            return;
        QPixmap shot = window->grab();
        QPainter painter(&shot);
        for (ui::SheetDialog *sheet : window->findChildren<ui::SheetDialog *>()) {
            if (sheet->isVisible())
                painter.drawPixmap(sheet->mapToGlobal(QPoint(0, 0)) - window->mapToGlobal(QPoint(0, 0)), sheet->grab());
        }
        painter.end();
        save(shot, step);
    }

    // What the user sees of `window` with `over` in front of it, where they stand on the display.
    void takeWindows(const QString &step, QWidget &window, QWidget &over) {
        QPixmap shot = window.grab();
        QPainter painter(&shot);
        painter.drawPixmap(over.mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0)), over.grab());
        painter.end();
        save(shot, step);
    }

private:
    void save(const QPixmap &shot, const QString &step) {
        shot.save(QStringLiteral("%1/%2-%3-%4.png")
                      .arg(m_directory, m_journey, QString::number(++m_step).rightJustified(2, QLatin1Char('0')), step));
    }

    QString m_directory;
    QString m_journey;
    int m_step = 0;
};

// The sheet is on the display, centred over the main window, and has the keyboard in its content,
// so that a key pressed now acts on it; the message says what never came.
inline ::testing::AssertionResult sheetIsReadyForKeys(ui::SheetDialog &sheet) {
    QWidget *main = sheet.parentWidget() ? sheet.parentWidget()->window() : nullptr;
    if (!main || !sheet.content())
        return ::testing::AssertionFailure() << "no main window or no content";
    if (!waitUntil([&] { return isCentredOver(sheet, *main); }, kPatience)) {
        const auto at = displayedRect(sheet), over = displayedRect(*main);
        return ::testing::AssertionFailure()
               << "the sheet " << sheet.objectName().toStdString() << " is not centred over the main window: at "
               << (at ? at->center().x() : -1) << "," << (at ? at->center().y() : -1) << " over "
               << (over ? over->center().x() : -1) << "," << (over ? over->center().y() : -1);
    }
    if (!waitUntil([&] { return hasKeyboard(sheet, *sheet.content()); }, kPatience)) {
        const QWindow *window = QGuiApplication::focusWindow();
        const QWidget *focus = QApplication::focusWidget();
        return ::testing::AssertionFailure()
               << "the sheet " << sheet.objectName().toStdString() << " never got the keyboard; it is with "
               << (window ? window->objectName().toStdString() + " " + window->title().toStdString() : std::string("no window"))
               << (window == sheet.windowHandle() ? " (the sheet)" : "") << ", widget "
               << (focus ? focus->metaObject()->className() + (" " + focus->objectName().toStdString()) : std::string("none"));
    }
    return ::testing::AssertionSuccess();
}

// The sheet that holds `widget`; null when it is not in one.
inline ui::SheetDialog *sheetOf(QWidget &widget) { return qobject_cast<ui::SheetDialog *>(widget.window()); }

// Types `url` into the URL field of the toolbar and presses Return.
inline bool enterUrl(const QString &url) {
    auto *field = waitForVisible<QLineEdit>(QStringLiteral("urlField"));
    if (!field)
        return false;
    QTest::mouseClick(field, Qt::LeftButton);
    QTest::keyClicks(field, url);
    QTest::keyClick(field, Qt::Key_Return);
    return true;
}

// Takes what the window offers for the address just entered, once its sheet stands centred over
// the main window with the keyboard: Return (Download) on the preview sheet, or for a torrent
// every file of its list. Fails when nothing was offered or the sheet never became ready.
inline ::testing::AssertionResult acceptOffer(Screenshots &screenshots) {
    QAbstractButton *button = nullptr;
    waitUntil([&] {
        for (const char *name : {"downloadButton", "downloadAllButton"}) {
            if ((button = visible<QAbstractButton>(QString::fromLatin1(name))) && button->isEnabled())
                return true;
        }
        return false;
    }, kPatience);
    if (!button || !button->isEnabled())
        return ::testing::AssertionFailure() << "nothing offered";
    screenshots.take(QStringLiteral("offer"));
    ui::SheetDialog *sheet = sheetOf(*button);
    if (!sheet)
        return ::testing::AssertionFailure() << "the offer is not on a sheet";
    if (auto ready = sheetIsReadyForKeys(*sheet); !ready)
        return ready;
    // Return is the sheet's Download; a torrent's list takes every file with its own button.
    if (button->objectName() == QLatin1String("downloadButton")) {
        if (!pressKey(QStringLiteral("Return")))
            return ::testing::AssertionFailure() << "xdotool did not run";
        return ::testing::AssertionSuccess();
    }
    click(*button);
    return ::testing::AssertionSuccess();
}

// The task list of the main window.
inline ui::TaskListView *taskList() { return visible<ui::TaskListView>(QStringLiteral("taskList")); }

// The row that shows the task whose address is `url`; -1 when no row does.
inline int rowOf(const QString &url) {
    ui::TaskListView *list = taskList();
    if (!list)
        return -1;
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        if (const DownloadItem *item = list->itemAt(row); item && item->url == url)
            return row;
    }
    return -1;
}

// The addresses the rows show, top to bottom.
inline QStringList shownUrls() {
    QStringList urls;
    if (ui::TaskListView *list = taskList()) {
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            if (const DownloadItem *item = list->itemAt(row))
                urls << item->url;
        }
    }
    return urls;
}

// The task as its row shows it now; nothing when no row shows it.
inline std::optional<DownloadItem> shownTask(const QString &url) {
    const int row = rowOf(url);
    if (row < 0)
        return std::nullopt;
    return *taskList()->itemAt(row);
}

// Waits until the row of `url` is in `state`; false when it never was.
inline bool waitForState(const QString &url, DownloadState state) {
    return waitUntil([&] {
        const auto task = shownTask(url);
        return task && task->state == state;
    }, kPatience);
}

// Clicks the row button that does `action` on the row of `url`; false when the row or the
// button is not there.
inline bool clickRowButton(const QString &url, ui::RowAction action) {
    const int row = rowOf(url);
    if (row < 0)
        return false;
    ui::TaskListView &list = *taskList();
    const QList<ui::RowAction> buttons = ui::TaskRowDelegate::buttons(*list.itemAt(row));
    const int position = int(buttons.indexOf(action));
    if (position < 0)
        return false;
    const QRect rect = list.visualRect(list.model()->index(row, 0));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {},
                      ui::TaskRowDelegate::buttonRect(rect, position, int(buttons.size())).center());
    return true;
}

// The text shown when the pointer rests on the row of `url`, away from its buttons.
inline QString rowToolTip(const QString &url) {
    const int row = rowOf(url);
    if (row < 0)
        return {};
    ui::TaskListView &list = *taskList();
    const QRect rect = list.visualRect(list.model()->index(row, 0));
    const QPoint point(rect.left() + rect.width() / 3, rect.center().y());
    QHelpEvent help(QEvent::ToolTip, point, list.viewport()->mapToGlobal(point));
    QApplication::sendEvent(list.viewport(), &help);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
}

} // namespace tarvio::test::journey
