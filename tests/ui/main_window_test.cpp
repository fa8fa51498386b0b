// The main window's input: a URL typed into the toolbar, a drop, a clipboard change; and the
// toolbar's other buttons.
#include "ui/main_window.h"

#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "storage/localization.h"
#include "ui/download_list_screen.h"
#include "ui/list/search_filter_panel.h"
#include "ui/main_toolbar.h"
#include "ui/sheets/parsing_error_view.h"
#include "ui/sheets/sheet_dialog.h"
#include "ui/widgets/action_button.h"
#include "window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

namespace tarvio::ui {
namespace {

using tarvio::test::waitUntil;
using test::localUrl;

// Drives a shown main window with synthetic Qt events and settings changes, then reads the outcome
// from two sides: the manager's parse flow, which must hold the right input and source, and the
// window's own widgets. The window is built on the same manager that the tests query, so both
// sides see one state. Results that may arrive through the event loop or a worker are awaited with
// waitUntil; a check made straight after an event needs the effect to have happened within it.
class MainWindowTest : public test::WindowTest {
protected:
    MainWindowTest() : m_window(manager()) { m_window.show(); }

    // Looked up on each call because a theme or language change replaces the screen; a toolbar
    // reference kept across such a change would belong to the old one.
    MainToolbar &toolbar() { return *m_window.screen()->toolbar(); }

    // Sends a drag over the window and, when it was accepted, the drop; whether the drag was
    // accepted.
    bool drop(QMimeData *mime) {
        // The events only point to the mime data, so it stays the caller's to delete. sendEvent
        // returns after the window has handled the event, which is why the acceptance can be read
        // on the next line.
        const QPoint centre = m_window.rect().center();
        QDragEnterEvent enter(centre, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&m_window, &enter);
        // A widget that refuses the drag gets no drop from Qt, so none is sent here either.
        if (!enter.isAccepted())
            return false;
        // The overlay has to be up between the drag and the drop and gone right after it. ASSERT
        // cannot be used in a function that returns a value, hence EXPECT.
        EXPECT_TRUE(m_window.dropOverlay()->isVisible());
        QDropEvent dropEvent(centre, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&m_window, &dropEvent);
        EXPECT_FALSE(m_window.dropOverlay()->isVisible());
        return true;
    }

    MainWindow m_window;
};

TEST_F(MainWindowTest, TypedUrlIsAddedAsTypedAndTheFieldEmpties) {
    QLineEdit *field = toolbar().urlField();
    EXPECT_FALSE(toolbar().addButton()->isEnabled());
    QAction *clear = field->findChild<QAction *>(QStringLiteral("clearUrl"));
    ASSERT_NE(clear, nullptr);
    EXPECT_FALSE(clear->isVisible());

    // Return on an empty field does nothing.
    QTest::keyClick(field, Qt::Key_Return);
    // A null and an empty QString compare equal, so this holds for either.
    EXPECT_EQ(manager().parseFlow().currentRawInput(), QString());
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());

    // The words around the link are dropped and its query is kept: "look at <url> please" leaves
    // exactly <url>, with its ?v=1, as the current input.
    const QString url = localUrl(QStringLiteral("watch?v=1"));
    QTest::keyClicks(field, QStringLiteral("look at ") + url + QStringLiteral(" please"));
    EXPECT_TRUE(toolbar().addButton()->isEnabled());
    EXPECT_TRUE(clear->isVisible());
    QTest::mouseClick(toolbar().addButton(), Qt::LeftButton);
    EXPECT_EQ(field->text(), QString());
    EXPECT_FALSE(toolbar().addButton()->isEnabled());
    EXPECT_EQ(manager().parseFlow().currentRawInput(), url);
    EXPECT_EQ(manager().parseFlow().parseUrlSource(), QStringLiteral("manual"));

    // Return adds as well.
    QTest::keyClicks(field, localUrl(QStringLiteral("second")));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(field->text(), QString());
    EXPECT_EQ(manager().parseFlow().currentRawInput(), localUrl(QStringLiteral("second")));
}

TEST_F(MainWindowTest, BlankInputIsSentAndTheSheetShowsTheNoUrlError) {
    // An earlier input is parsed to its end first. It gives the current input a known value that
    // the blank text must not replace, and no running parse can then disturb the error checked
    // below.
    const QString previous = localUrl(QStringLiteral("clip/earlier"));
    manager().parseFlow().handleAddUrl(previous, QStringLiteral("manual"));
    ASSERT_TRUE(waitUntil([&] { return !manager().parseFlow().isParsing(); }));
    // Three spaces are enough to enable the button, unlike an empty field, so blank text does
    // reach the parse flow and is turned down there.
    QTest::keyClicks(toolbar().urlField(), QStringLiteral("   "));
    ASSERT_TRUE(toolbar().addButton()->isEnabled());
    QTest::mouseClick(toolbar().addButton(), Qt::LeftButton);
    EXPECT_EQ(toolbar().urlField()->text(), QString());
    ASSERT_TRUE(manager().parseFlow().showPreviewSheet());
    EXPECT_EQ(manager().parseFlow().parseError(), ParseNotice{ParseNotice::Code::noLink});
    // The rejected text never became the current input.
    EXPECT_EQ(manager().parseFlow().currentRawInput(), previous);

    SheetDialog *sheet = m_window.screen()->previewSheet();
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // The type of the sheet's content tells which view is up; the cast gives null for a different
    // one.
    auto *view = qobject_cast<ParsingErrorView *>(sheet->content());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->messageLabel()->text(), L(QStringLiteral("error.noUrl")));
    // Nothing was parsed, and there is nothing to try again (a retry would parse the earlier
    // input).
    EXPECT_EQ(view->titleLabel()->text(), L(QStringLiteral("parsing.noLink")));
    EXPECT_FALSE(view->retryButton()->isVisible());
    EXPECT_TRUE(view->cancelButton()->isVisible());

    // A parse that did fail keeps its title and its retry.
    manager().parseFlow().setParseError(ParseNotice{ParseNotice::Code::parseFailed, UserFacingErrorCode::network});
    ASSERT_TRUE(waitUntil([&] { return view->titleLabel()->text() == L(QStringLiteral("parsing.failed")); }));
    EXPECT_TRUE(view->retryButton()->isVisible());
}

// Ctrl+A and the other edit commands act on the focused widget when it has them (the address
// field), and do nothing, not even a warning, on one that has not (a button).
TEST_F(MainWindowTest, SelectAllActsOnATextFieldAndLeavesAButtonAlone) {
    QAction *selectAll = nullptr;
    for (QAction *action : m_window.menuBar()->findChildren<QAction *>()) {
        if (action->text() == L(QStringLiteral("menu.selectAll")))
            selectAll = action;
    }
    ASSERT_NE(selectAll, nullptr);
    // Qt reports a focus widget just for the active window, so the focus checks below depend on
    // this activation.
    m_window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));

    QLineEdit *field = toolbar().urlField();
    QTest::keyClicks(field, QStringLiteral("some words"));
    field->setFocus();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == field; }));
    // Starts from no selection, so that the selected text can come only from the menu action.
    field->deselect();
    selectAll->trigger();
    EXPECT_EQ(field->selectedText(), QStringLiteral("some words"));

    // The message handler is a plain function pointer, so its lambda can capture nothing and needs
    // a static list. A static outlives the test body, hence the clear before use.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &, const QString &text) {
            // Everything above debug output is collected, info messages included.
            if (type != QtDebugMsg)
                warnings.append(text);
        });
    ActionButton *button = toolbar().settingsButton();
    button->setFocus();
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == button; }));
    selectAll->trigger();
    // Restored before the check, so the list holds just what was logged from the focus change up
    // to the triggered action.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(u'\n').toStdString();
}

TEST_F(MainWindowTest, ClearButtonEmptiesTheField) {
    QTest::keyClicks(toolbar().urlField(), QStringLiteral("x"));
    QAction *clear = toolbar().urlField()->findChild<QAction *>(QStringLiteral("clearUrl"));
    ASSERT_TRUE(clear->isVisible());
    clear->trigger();
    EXPECT_EQ(toolbar().urlField()->text(), QString());
    EXPECT_FALSE(clear->isVisible());
    EXPECT_FALSE(toolbar().addButton()->isEnabled());
}

TEST_F(MainWindowTest, SearchButtonIsTintedWhileAFilterIsSet) {
    EXPECT_FALSE(toolbar().searchButton()->tint());
    SearchFilters filters;
    filters.author = QStringLiteral("a");
    // The tint is checked without waiting, so the button has to follow the filters within this
    // call, both when one is set and when an empty set replaces it.
    manager().setSearchFilters(filters);
    EXPECT_TRUE(toolbar().searchButton()->tint());
    manager().setSearchFilters(SearchFilters{});
    EXPECT_FALSE(toolbar().searchButton()->tint());

    QTest::mouseClick(toolbar().searchButton(), Qt::LeftButton);
    EXPECT_TRUE(m_window.screen()->isSearchPanelShown());
}

TEST_F(MainWindowTest, SettingsButtonAsksForTheSettingsWindow) {
    QSignalSpy requests(&m_window, &MainWindow::openSettingsRequested);
    QTest::mouseClick(toolbar().settingsButton(), Qt::LeftButton);
    EXPECT_EQ(requests.count(), 1);
}

TEST_F(MainWindowTest, RemoveAllOnAnEmptyListAsksNothing) {
    QTest::mouseClick(toolbar().removeAllButton(), Qt::LeftButton);
    // With nothing to remove, no confirmation may be left pending.
    EXPECT_FALSE(manager().operations().deleteFilesQuestion().has_value());
}

TEST_F(MainWindowTest, DroppedLinkIsAddedWithTheDragSource) {
    const QString first = localUrl(QStringLiteral("dropped"));
    auto *mime = new QMimeData;
    // Carries two links and a text at once: the first link wins over both the second link and
    // "some text".
    mime->setUrls({QUrl(first), QUrl(localUrl(QStringLiteral("ignored")))});
    mime->setText(QStringLiteral("some text"));
    ASSERT_TRUE(drop(mime));
    ASSERT_TRUE(waitUntil([&] { return manager().parseFlow().currentRawInput() == first; }));
    EXPECT_EQ(manager().parseFlow().parseUrlSource(), QStringLiteral("drag"));
    delete mime;
}

TEST_F(MainWindowTest, DroppedTextIsPassedWhole) {
    const QString url = localUrl(QStringLiteral("in-text"));
    auto *mime = new QMimeData;
    mime->setText(QStringLiteral("  a page ") + url + QStringLiteral(" between words "));
    // The text is handed on with its spaces and surrounding words; the link is picked out of it
    // later, as the input checked below is the bare URL.
    EXPECT_EQ(MainWindow::droppedText(*mime), mime->text());
    ASSERT_TRUE(drop(mime));
    ASSERT_TRUE(waitUntil([&] { return manager().parseFlow().currentRawInput() == url; }));
    EXPECT_EQ(manager().parseFlow().parseUrlSource(), QStringLiteral("drag"));
    delete mime;

    // Empty text counts as nothing to drop: the result is nullopt, not an empty string.
    QMimeData empty;
    empty.setText(QString());
    EXPECT_EQ(MainWindow::droppedText(empty), std::nullopt);
}

TEST_F(MainWindowTest, DropsAreRefusedWhileDragAndDropIsOff) {
    // The window already exists at this point, so the setting has to take effect on a live window.
    manager().settings().setEnableDragDrop(false);
    auto *mime = new QMimeData;
    mime->setUrls({QUrl(localUrl(QStringLiteral("refused")))});
    EXPECT_FALSE(drop(mime));
    EXPECT_FALSE(m_window.dropOverlay()->isVisible());
    // Lets queued work run first, so that an input arriving late would be caught by the next
    // check.
    QCoreApplication::processEvents();
    EXPECT_EQ(manager().parseFlow().currentRawInput(), QString());
    delete mime;
}

TEST_F(MainWindowTest, ClipboardChangeIsPickedUpOnActivation) {
    // A copied link that no site claims is never taken (it would be fetched to find out).
    QGuiApplication::clipboard()->setText(QStringLiteral("see ") + localUrl(QStringLiteral("reset?token=1")));
    // The clipboard signal may arrive after setText returns. Activating before the window has
    // counted the change would test nothing.
    ASSERT_TRUE(waitUntil([&] { return m_window.clipboardChangeCount() > 0; }));
    m_window.onApplicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(manager().parseFlow().currentRawInput(), QString());

    const QString url = localUrl(QStringLiteral("clip/copied"));
    // Read before the copy, since the count may rise while setText is still running.
    const quint64 before = m_window.clipboardChangeCount();
    QGuiApplication::clipboard()->setText(QStringLiteral("see ") + url);
    ASSERT_TRUE(waitUntil([&] { return m_window.clipboardChangeCount() > before; }));
    m_window.onApplicationStateChanged(Qt::ApplicationActive);
    // The link is routed on a worker; it becomes the input once its site has claimed it.
    ASSERT_TRUE(waitUntil([&] { return manager().parseFlow().currentRawInput() == url; }));
    EXPECT_EQ(manager().parseFlow().parseUrlSource(), QStringLiteral("clipboard"));
    ASSERT_TRUE(waitUntil([&] { return !manager().parseFlow().isParsing(); }));
    manager().parseFlow().cancelCurrentParse(true);

    // The same clipboard is not taken twice.
    manager().parseFlow().handleAddUrl(localUrl(QStringLiteral("clip/typed")), QStringLiteral("manual"));
    ASSERT_TRUE(waitUntil([&] { return !manager().parseFlow().isParsing(); }));
    manager().parseFlow().cancelCurrentParse(true);
    m_window.onApplicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(manager().parseFlow().currentRawInput(), localUrl(QStringLiteral("clip/typed")));
}

TEST_F(MainWindowTest, ClipboardIsLeftAloneWhileDetectionIsOffOrASheetIsUp) {
    manager().settings().setEnableClipboardDetect(false);
    QGuiApplication::clipboard()->setText(localUrl(QStringLiteral("off")));
    // Changes are counted even while detection is off, so the count shows that the window saw the
    // copy and still left it alone.
    ASSERT_TRUE(waitUntil([&] { return m_window.clipboardChangeCount() > 0; }));
    m_window.checkClipboard();
    EXPECT_EQ(manager().parseFlow().currentRawInput(), QString());

    // Detection is on again, so from here just the open sheet can hold the clipboard back.
    manager().settings().setEnableClipboardDetect(true);
    manager().parseFlow().setShowPreviewSheet(true);
    const quint64 before = m_window.clipboardChangeCount();
    QGuiApplication::clipboard()->setText(localUrl(QStringLiteral("busy")));
    ASSERT_TRUE(waitUntil([&] { return m_window.clipboardChangeCount() > before; }));
    m_window.checkClipboard();
    EXPECT_EQ(manager().parseFlow().currentRawInput(), QString());
}

TEST_F(MainWindowTest, WindowIsTitledAndSized) {
    EXPECT_EQ(m_window.windowTitle(), QStringLiteral("Tarvio"));
    const QSize size = MainWindow::recommendedSize();
    EXPECT_LE(size.width(), 1200);
    EXPECT_LE(size.height(), 800);
    EXPECT_EQ(m_window.minimumSize(), size);
}

TEST_F(MainWindowTest, ThemeOrLanguageChangeRebuildsTheScreen) {
    // QPointer turns null once the screen is deleted, so the old screen can be looked at whether
    // its deletion has happened yet or not.
    QPointer<DownloadListScreen> before = m_window.screen();
    manager().settings().setAppTheme(QStringLiteral("dark"));
    ASSERT_NE(m_window.screen(), nullptr);
    EXPECT_NE(m_window.screen(), before.data());
    EXPECT_TRUE(before.isNull() || !before->isVisible());
    EXPECT_TRUE(m_window.screen()->isVisible());
    // Lightness runs from 0 to 255, so below 128 is the darker half.
    EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 128);
    // The language as well; the same identity again keeps the screen.
    QPointer<DownloadListScreen> dark = m_window.screen();
    manager().settings().setInterfaceLanguage(QStringLiteral("en"));
    EXPECT_NE(m_window.screen(), dark.data());
    dark = m_window.screen();
    // The download path is not part of what the screen is built from, so changing it must leave
    // the very same object in place.
    manager().settings().setDownloadPath(manager().settings().downloadPath() + QStringLiteral("/x"));
    EXPECT_EQ(m_window.screen(), dark.data());
    manager().settings().setAppTheme(QStringLiteral("system"));

    // A sheet that is up during a rebuild is the new screen's alone: the old screen, until it is
    // deleted, no longer shows one.
    QPointer<DownloadListScreen> old = m_window.screen();
    manager().parseFlow().setParseError(ParseNotice{});
    manager().parseFlow().setShowPreviewSheet(true);
    ASSERT_TRUE(waitUntil([&] { return old->previewSheet()->isVisible(); }));
    manager().settings().setInterfaceLanguage(QStringLiteral("system"));
    ASSERT_TRUE(waitUntil([&] { return m_window.screen()->previewSheet()->isVisible(); }));
    EXPECT_TRUE(old.isNull() || !old->previewSheet()->isVisible());
    // Closing and reopening gives an old screen that is still alive the chance to react; only the
    // new one may show the sheet.
    manager().parseFlow().setShowPreviewSheet(false);
    manager().parseFlow().setShowPreviewSheet(true);
    ASSERT_TRUE(waitUntil([&] { return m_window.screen()->previewSheet()->isVisible(); }));
    EXPECT_TRUE(old.isNull() || !old->previewSheet()->isVisible());
    manager().parseFlow().setShowPreviewSheet(false);
}

// The search panel is the window's own: open, it stays open through a rebuild, and its close
// button shuts it on the screen that is up.
TEST_F(MainWindowTest, AnOpenSearchPanelStaysOpenThroughARebuild) {
    QTest::mouseClick(toolbar().searchButton(), Qt::LeftButton);
    ASSERT_TRUE(m_window.screen()->isSearchPanelShown());
    QPointer<DownloadListScreen> before = m_window.screen();
    manager().settings().setAppTheme(QStringLiteral("dark"));
    ASSERT_NE(m_window.screen(), before.data());
    EXPECT_TRUE(m_window.screen()->isSearchPanelShown());
    SearchFilterPanel *panel = m_window.screen()->searchPanel();
    EXPECT_TRUE(panel->isVisible());
    // The panel may still be growing when it becomes visible, so its full width is awaited.
    EXPECT_TRUE(waitUntil([&] { return panel->width() == SearchFilterPanel::kWidth; }));

    QTest::mouseClick(panel->closeButton(), Qt::LeftButton);
    // The shown state flips with the click, while the widget itself may take longer to hide and is
    // awaited separately.
    EXPECT_FALSE(m_window.screen()->isSearchPanelShown());
    ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); }));
    // One more rebuild checks the other direction: a closed panel must not come back with the new
    // screen.
    manager().settings().setAppTheme(QStringLiteral("system"));
    EXPECT_FALSE(m_window.screen()->isSearchPanelShown());
    EXPECT_FALSE(m_window.screen()->searchPanel()->isVisible());
}

} // namespace
} // namespace tarvio::ui
