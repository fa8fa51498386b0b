// The preview sheet's contents (parsing progress, parse error, the order in which contents win),
// the retry and cancel actions, the task detail view, and where a sheet stands and what its keys
// reach.
#include "ui/download_list_screen.h"

#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "manager/records/torrent_task.h"
#include "sites/subtitle_track.h"
#include "storage/database_manager.h"
#include "storage/localization.h"
#include "support/files.h"
#include "ui/application_shell.h"
#include "ui/list/task_detail_view.h"
#include "ui/list/thumbnail_loader.h"
#include "ui/sheets/delete_files_prompt.h"
#include "ui/sheets/http_file_preview_sheet.h"
#include "ui/sheets/login_prompt.h"
#include "ui/sheets/parsing_error_view.h"
#include "ui/sheets/parsing_progress_view.h"
#include "ui/sheets/sheet_dialog.h"
#include "ui/widgets/action_button.h"
#include "window_fixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace tarvio::ui {
namespace {

using tarvio::test::waitUntil;
using test::localUrl;

// The delete-files prompt words the question of the task operations: one task, all tasks with
// their count, or the tasks a filter left (one of them worded apart), each with or without files.
TEST(DeleteFilesPromptTest, WordsEachQuestion) {
    using Scope = DeleteFilesQuestion::Scope;
    // Expected words are looked up by key through the same L() as the prompt's, so the table
    // compares wording choices and not the text of one language.
    const auto text = [](const char *key) { return L(QString::fromLatin1(key)); };
    // Each question reads scope, number of tasks, whether files go too. A count of 1 is worded
    // apart only for shownTasks: allTasks with 1 still fills its placeholder with the number,
    // while shownTasks with 1 has messages without a count. The shownTasks title stays the same
    // with and without files, so there only the message tells the two apart.
    const struct {
        DeleteFilesQuestion question;
        QString title;
        QString message;
    } cases[] = {
        {{Scope::oneTask, 1, false}, text("delete.promptTitle"), text("delete.promptMessage")},
        {{Scope::oneTask, 1, true}, text("delete.promptFilesTitle"), text("delete.promptFilesMessage")},
        {{Scope::allTasks, 2, false}, text("delete.promptAllTitle"), text("delete.promptAllMessage").arg(2)},
        {{Scope::allTasks, 1, true}, text("delete.promptAllFilesTitle"), text("delete.promptAllFilesMessage").arg(1)},
        {{Scope::shownTasks, 2, false}, text("delete.promptShownTitle"), text("delete.promptShownMessage").arg(2)},
        {{Scope::shownTasks, 3, true}, text("delete.promptShownTitle"), text("delete.promptShownFilesMessage").arg(3)},
        {{Scope::shownTasks, 1, false}, text("delete.promptShownTitle"), text("delete.promptShownOneMessage")},
        {{Scope::shownTasks, 1, true}, text("delete.promptShownTitle"), text("delete.promptShownOneFilesMessage")},
    };
    // A set drops duplicates, so two questions that came out with the same message would leave it
    // smaller than the table of eight.
    QSet<QString> messages;
    for (const auto &c : cases) {
        const DeleteFilesPrompt::Texts texts = DeleteFilesPrompt::textsOf(c.question);
        SCOPED_TRACE(c.message.toStdString());
        EXPECT_EQ(texts.title, c.title);
        EXPECT_EQ(texts.message, c.message);
        messages.insert(texts.message);
    }
    // The cast brings the unsigned std::size to the signed type QSet::size returns, which keeps
    // the comparison free of mixed signs.
    EXPECT_EQ(messages.size(), static_cast<qsizetype>(std::size(cases))) << "every question has a text of its own";
}

// The source is matched exactly, case included: "Drag" is not "drag" and falls back to the manual
// badge, as an empty source does.
TEST(ParsingProgressViewTest, SourceBadges) {
    const struct {
        const char *source;
        const char *key;
    } cases[] = {{"clipboard", "parsing.source.clipboard"}, {"drag", "parsing.source.drag"},
                 {"manual", "parsing.source.manual"},       {"", "parsing.source.manual"},
                 {"Drag", "parsing.source.manual"}};
    for (const auto &c : cases)
        EXPECT_EQ(ParsingProgressView::sourceLabelKey(QString::fromLatin1(c.source)), QString::fromLatin1(c.key)) << c.source;
}

TEST(ParsingProgressViewTest, StepsAndCurrentStep) {
    ParsingProgressView view;
    // With no steps yet the view falls back to the general parsing text and hides the step list,
    // while the badge already follows the source.
    view.setState(QStringLiteral("https://media.example/v"), QStringLiteral("drag"), {});
    EXPECT_EQ(view.currentStepLabel()->text(), L(QStringLiteral("toolbar.parsing")));
    EXPECT_TRUE(view.stepRows().isEmpty());
    // The view itself is never shown here, so isVisible() would be false whatever the view did.
    // isVisibleTo() asks whether the list would appear once its parent does.
    EXPECT_FALSE(view.stepList()->isVisibleTo(&view));
    EXPECT_EQ(view.sourceBadge()->text(), L(QStringLiteral("parsing.source.drag")));

    const QStringList steps{QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")};
    view.setState(QStringLiteral("https://media.example/v"), QStringLiteral("manual"), steps);
    // The last step in the list is the current one; there is no separate index for it. Calling
    // setState() again replaces the earlier source and steps.
    EXPECT_EQ(view.currentStepLabel()->text(), QStringLiteral("three"));
    ASSERT_EQ(view.stepRows().size(), 3);
    // With three steps, rows 0 and 1 count as done and get the checkmark, and row 2 is current and
    // gets the filled circle. The labels are found by object name and their state by dynamic
    // property, so "stepText", "stepIcon", "current" and "symbol" must keep their spelling in the
    // view.
    for (int i = 0; i < 3; ++i) {
        const QWidget *row = view.stepRows()[i];
        EXPECT_EQ(row->findChild<QLabel *>(QStringLiteral("stepText"))->text(), steps[i]);
        EXPECT_EQ(row->findChild<QLabel *>(QStringLiteral("stepText"))->property("current").toBool(), i == 2);
        EXPECT_EQ(row->findChild<QLabel *>(QStringLiteral("stepIcon"))->property("symbol").toString(),
                  i == 2 ? QStringLiteral("circle.fill") : QStringLiteral("checkmark.circle.fill"));
    }
    QSignalSpy cancels(&view, &ParsingProgressView::cancelRequested);
    QTest::mouseClick(view.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancels.count(), 1);
}

// Gives each test a shown DownloadListScreen built on the base fixture's manager. The tests change
// the parse flow through the manager and watch the screen's sheets follow, or press buttons in a
// sheet and watch the flow's flags follow.
class SheetsTest : public test::WindowTest {
protected:
    SheetsTest() {
        m_screen = std::make_unique<DownloadListScreen>(manager());
        m_screen->show();
    }
    // The screen refers to the manager the base class hands out, so it has to go first; the base
    // is torn down only after this body.
    ~SheetsTest() override { m_screen.reset(); }

    SheetDialog &preview() { return *m_screen->previewSheet(); }

    std::unique_ptr<DownloadListScreen> m_screen;
};

// Results are set one after the other, and the test clears none of them in between. Each new one
// must take over the sheet: error over empty, then collection, direct file and video.
// previewContent() is called on the class and decides from the parse flow alone, so no sheet has
// to open.
TEST_F(SheetsTest, ContentOrder) {
    using P = DownloadListScreen::PreviewContent;
    EXPECT_EQ(DownloadListScreen::previewContent(manager().parseFlow()), P::empty);
    // A default ParseNotice is still an error: what counts is that the flow's optional holds a
    // value, not what the notice says.
    manager().parseFlow().setParseError(ParseNotice{});
    EXPECT_EQ(DownloadListScreen::previewContent(manager().parseFlow()), P::error);
    SiteCollectionPlan plan;
    manager().parseFlow().setParsedCollectionPlan(plan);
    EXPECT_EQ(DownloadListScreen::previewContent(manager().parseFlow()), P::collection);
    DirectHTTPFileMetadata file;
    file.suggestedFileName = QStringLiteral("a.bin");
    manager().parseFlow().setParsedHTTPFileInfo(file);
    EXPECT_EQ(DownloadListScreen::previewContent(manager().parseFlow()), P::directFile);
    ParsedVideoInfo info;
    info.title = QStringLiteral("A video");
    manager().parseFlow().setParsedVideoInfo(info);
    EXPECT_EQ(DownloadListScreen::previewContent(manager().parseFlow()), P::video);
}

TEST_F(SheetsTest, ErrorViewRetryClosesAndResubmitsAsTyped) {
    // The first submission goes in as "drag", so that a later source of "manual" can only come
    // from the retry.
    manager().parseFlow().handleAddUrl(localUrl(QStringLiteral("clip/retry-me")), QStringLiteral("drag"));
    // The real parse has to end before the error is set by hand; otherwise its own outcome could
    // arrive later and replace the notice the test relies on.
    ASSERT_TRUE(waitUntil([&] { return !manager().parseFlow().isParsing(); }));
    // The label has to follow the rateLimited code; the last field is only the raw detail and must
    // not appear in it.
    manager().parseFlow().setParseError(ParseNotice{ParseNotice::Code::parseFailed, UserFacingErrorCode::rateLimited, {}, QStringLiteral("HTTP Error 429")});
    manager().parseFlow().setShowPreviewSheet(true);
    ASSERT_TRUE(waitUntil([&] { return preview().isVisible(); }));
    EXPECT_EQ(m_screen->shownPreviewContent(), DownloadListScreen::PreviewContent::error);
    auto *view = qobject_cast<ParsingErrorView *>(preview().content());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->messageLabel()->text(), L(QStringLiteral("error.user.rateLimited")));

    QTest::mouseClick(view->retryButton(), Qt::LeftButton);
    // The three checks after the click run without waiting: the flag, the error and the sheet are
    // all cleared within the click itself. Only the resubmission is waited for.
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    EXPECT_EQ(manager().parseFlow().parseError(), std::nullopt);
    EXPECT_FALSE(preview().isVisible());
    // The change from "drag" to "manual" marks the second submission. The raw input then has to
    // equal the address first given, not some form rewritten while parsing.
    ASSERT_TRUE(waitUntil([&] { return manager().parseFlow().parseUrlSource() == QStringLiteral("manual"); }));
    EXPECT_EQ(manager().parseFlow().currentRawInput(), localUrl(QStringLiteral("clip/retry-me")));
}

// The error view picks its words by the notice's code: the detail is never shown, except for a
// refusal the torrent intake words itself; only input without a link has its own title and no
// retry.
TEST_F(SheetsTest, ErrorViewTextPerCode) {
    using Code = ParseNotice::Code;
    // One detail serves most rows and mentions both signing in and a 429. A view that guessed from
    // the detail instead of the code would show the login or rate limit text in rows that expect
    // something else, such as network or fileIO.
    const QString detail = QStringLiteral("ERROR: sign in, HTTP Error 429");
    // A notice reads code, user-facing code, arguments, detail. For collectionNotPreviewable the
    // arguments Mix, 12 and "a / b" append " (Mix) [12] - a / b", and empty ones leave out their
    // brackets and dash. For collectionImportPartial the arguments 2, 5, 1 and 2 fill the four
    // placeholders in that order. Only inputRefused shows its detail as the message.
    const struct {
        ParseNotice notice;
        QString text;
    } cases[] = {
        {{Code::noLink, {}, {}, detail}, L(QStringLiteral("error.noUrl"))},
        {{Code::unsupportedSite, {}, {}, detail}, L(QStringLiteral("error.unsupportedSite"))},
        {{Code::notDownloadable, {}, {}, detail}, L(QStringLiteral("error.directHTTPNotDownloadable"))},
        {{Code::parseFailed, UserFacingErrorCode::none, {}, detail}, L(QStringLiteral("error.user.parseGeneric"))},
        {{Code::parseFailed, UserFacingErrorCode::loginRequired, {}, detail}, L(QStringLiteral("error.user.loginRequired"))},
        {{Code::parseFailed, UserFacingErrorCode::rateLimited, {}, detail}, L(QStringLiteral("error.user.rateLimited"))},
        {{Code::parseFailed, UserFacingErrorCode::accessDenied, {}, detail}, L(QStringLiteral("error.user.accessDenied"))},
        {{Code::parseFailed, UserFacingErrorCode::network, {}, detail}, L(QStringLiteral("error.user.network"))},
        {{Code::parseFailed, UserFacingErrorCode::unsupported, {}, detail}, L(QStringLiteral("error.user.unsupported"))},
        {{Code::parseFailed, UserFacingErrorCode::postprocess, {}, detail}, L(QStringLiteral("error.user.postprocess"))},
        {{Code::parseFailed, UserFacingErrorCode::fileIO, {}, detail}, L(QStringLiteral("error.user.fileIO"))},
        {{Code::redirectUnresolved, {}, {}, detail}, L(QStringLiteral("error.redirectResolveFailed"))},
        {{Code::collectionNotPreviewable, {}, {QStringLiteral("Mix"), QStringLiteral("12"), QStringLiteral("a / b")}, {}},
         L(QStringLiteral("error.collectionPreviewUnsupported")) + QStringLiteral(" (Mix) [12] - a / b")},
        {{Code::collectionNotPreviewable, {}, {QString(), QString(), QString()}, {}},
         L(QStringLiteral("error.collectionPreviewUnsupported"))},
        {{Code::collectionImportNothing, {}, {}, detail}, L(QStringLiteral("error.collectionImportNoSupportedEntries"))},
        {{Code::collectionImportPartial, {}, {QStringLiteral("2"), QStringLiteral("5"), QStringLiteral("1"), QStringLiteral("2")}, {}},
         L(QStringLiteral("warning.collectionImportPartial")).arg(2).arg(5).arg(1).arg(2)},
        {{Code::inputRefused, {}, {}, QStringLiteral("Could not download the file (HTTP 404)")},
         QStringLiteral("Could not download the file (HTTP 404)")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // A fresh view for each row keeps a retry button hidden by the noLink row from affecting
        // the rows after it.
        ParsingErrorView view;
        view.setError(c.notice);
        EXPECT_EQ(view.messageLabel()->text(), c.text);
        const bool noLink = c.notice.code == Code::noLink;
        EXPECT_EQ(view.titleLabel()->text(), L(noLink ? QStringLiteral("parsing.noLink") : QStringLiteral("parsing.failed")));
        EXPECT_EQ(view.retryButton()->isVisibleTo(&view), !noLink);
    }
}

// Cancel must drop the error as well as close the sheet. An error left in the flow would still be
// picked as the content of the next preview that has no result of its own.
TEST_F(SheetsTest, ErrorViewCancelClearsTheError) {
    manager().parseFlow().setParseError(ParseNotice{});
    manager().parseFlow().setShowPreviewSheet(true);
    ASSERT_TRUE(waitUntil([&] { return preview().isVisible(); }));
    auto *view = qobject_cast<ParsingErrorView *>(preview().content());
    ASSERT_NE(view, nullptr);
    QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    EXPECT_EQ(manager().parseFlow().parseError(), std::nullopt);
    EXPECT_FALSE(preview().isVisible());
}

TEST_F(SheetsTest, SheetClosedByTheUserClearsItsFlag) {
    manager().parseFlow().setParseError(ParseNotice{});
    manager().parseFlow().setShowPreviewSheet(true);
    ASSERT_TRUE(waitUntil([&] { return preview().isVisible(); }));
    // The key goes to the dialog itself, so this covers closing by the user without pressing a
    // button in the content.
    QTest::keyClick(&preview(), Qt::Key_Escape);
    // The flow's flag has to fall together with the sheet. If it stayed true, flow and screen
    // would disagree about whether the preview is open.
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    // The manager can close it as well, without a second announcement.
    manager().parseFlow().setShowPreviewSheet(true);
    ASSERT_TRUE(waitUntil([&] { return preview().isVisible(); }));
    // Closing from the flow's side takes effect at once, so visibility is checked without waiting,
    // unlike opening.
    manager().parseFlow().setShowPreviewSheet(false);
    EXPECT_FALSE(preview().isVisible());
}

// A finished result that was not accepted must not survive Cancel, or the flow would still offer
// the file after its sheet is gone.
TEST_F(SheetsTest, PendingPreviewCancelClearsItsResult) {
    DirectHTTPFileMetadata file;
    file.suggestedFileName = QStringLiteral("archive.zip");
    manager().parseFlow().setParsedHTTPFileInfo(file);
    manager().parseFlow().setShowPreviewSheet(true);
    ASSERT_TRUE(waitUntil([&] { return preview().isVisible(); }));
    // The search has no object name and takes the first ActionButton it finds, so the test depends
    // on Cancel coming before other buttons of that type in the sheet.
    auto *cancel = preview().content()->findChild<ActionButton *>();
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    EXPECT_EQ(manager().parseFlow().parsedHTTPFileInfo(), std::nullopt);
}

// What the keyboard reaches: a key goes to the application's focus widget, as the window system
// delivers it; none when nothing has the focus.
void keyToFocus(Qt::Key key) {
    // Asking the application, and not a given widget, is what makes this a test of focus: a key
    // meant for the sheet goes wherever the keyboard really is.
    QWidget *focus = QApplication::focusWidget();
    // ASSERT leaves only this helper, not the test that called it. Callers therefore wrap the call
    // in ASSERT_NO_FATAL_FAILURE, so that they stop too when nothing has the focus.
    ASSERT_NE(focus, nullptr) << "nothing has the keyboard";
    QTest::keyClick(focus, key);
}

// Content of a sheet: a name field to type in (its focus proxy), Cancel first in the tab order
// and a default Download.
struct NameContent {
    // This member must stay first: members are initialised in order of declaration and the other
    // three take it as their parent. The struct holds plain pointers and deletes nothing, so the
    // widgets outlive it.
    QWidget *widget = new QWidget;
    QLineEdit *field = new QLineEdit(widget);
    QPushButton *cancel = new QPushButton(QStringLiteral("Cancel"), widget);
    QPushButton *download = new QPushButton(QStringLiteral("Download"), widget);
    NameContent() {
        auto *column = new QVBoxLayout(widget);
        column->addWidget(field);
        column->addWidget(cancel);
        column->addWidget(download);
        // A fixed size gives the sheet a known extent to centre.
        widget->setFixedSize(420, 200);
        // The default button is the one Return triggers while the name field has the keyboard.
        download->setDefault(true);
        // Giving focus to the container passes it on to the field, so the sheet can focus its
        // content without knowing what is inside.
        widget->setFocusProxy(field);
    }
};

TEST(SheetDialogTest, EachPresentationIsCentredOverTheWindowWithTheKeyboardInTheContent) {
    QWidget main;
    main.setGeometry(140, 90, 1000, 700);
    main.show();
    // Focus and activation checks mean nothing until the window system has made the main window
    // active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&main));
    // The sheet is a child of the main window, which lives on the stack and deletes it at the end
    // of the test.
    auto *sheet = new SheetDialog(&main);
    NameContent first;
    sheet->setContent(first.widget);
    // The three spies run through the whole test and their counts add up, so each later
    // expectation includes the earlier presses.
    QSignalSpy cancels(first.cancel, &QPushButton::clicked);
    QSignalSpy downloads(first.download, &QPushButton::clicked);
    QSignalSpy dismissals(sheet, &SheetDialog::dismissed);
    // Compares the middle points in whole pixels. With the main window at (400, 260) and 1000 by
    // 700 in size, the centre is (899, 609), which puts a 680 by 480 sheet at (560, 370).
    const auto centred = [&] { return sheet->geometry().center() == main.geometry().center(); };

    // The first place is where the window already stands; the second moves it between two
    // presentations. A position worked out only once would pass the first round and fail the
    // second.
    for (const QPoint &place : {QPoint(140, 90), QPoint(400, 260)}) {
        main.move(place);
        // The same field serves both rounds; without clearing, the second would read "abab".
        first.field->clear();
        sheet->present(true);
        EXPECT_TRUE(centred()) << place.x();
        // Activation comes from the window system some time after present(), so it is awaited
        // before the focus is read. The x coordinate in the message tells which round failed.
        ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == sheet; })) << place.x();
        EXPECT_EQ(QApplication::focusWidget(), first.field);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ab"));
        EXPECT_EQ(first.field->text(), QStringLiteral("ab"));
        sheet->present(false);
        EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &main; })) << "the window stays inactive";
    }
    // Closing by present(false) is the program's doing and must not count as the user's dismissal;
    // two rounds leave the count at zero.
    EXPECT_EQ(dismissals.count(), 0);

    // Return in the field is the default action; on a button that has the keyboard it presses
    // that button, as in every desktop dialog.
    sheet->present(true);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == first.field; }));
    ASSERT_NO_FATAL_FAILURE(keyToFocus(Qt::Key_Return));
    EXPECT_EQ(downloads.count(), 1);
    EXPECT_EQ(cancels.count(), 0);
    // With Cancel focused, both Return and the keypad's Enter must press it: cancels goes from 0
    // to 2 while downloads stays at 1, so the default button is not pressed as well.
    first.cancel->setFocus();
    ASSERT_NO_FATAL_FAILURE(keyToFocus(Qt::Key_Return));
    ASSERT_NO_FATAL_FAILURE(keyToFocus(Qt::Key_Enter));
    EXPECT_EQ(downloads.count(), 1);
    EXPECT_EQ(cancels.count(), 2);
    // Puts the keyboard back into the old content, so that the swap below has to move focus out of
    // the widget being replaced.
    first.field->setFocus();

    // Content swapped in while the sheet is up: centred at its size, with the keyboard.
    auto *second = new QWidget;
    // Its size differs from the first content's 420 by 200, so a sheet that kept its old size or
    // position would be caught. It has neither a focus proxy nor a field; the sheet has to focus
    // the widget itself.
    second->setFixedSize(680, 480);
    // With this context the shortcut fires only while its widget or a child of it has the focus,
    // so an activation also proves where the keyboard is. The two null pointers stand for slots,
    // since the spy listens to the signal instead.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), second, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    QSignalSpy escapes(escape, &QShortcut::activated);
    sheet->setContent(second);
    // Size and position are read straight after the swap, with no wait: setContent() lays out a
    // visible sheet at once.
    EXPECT_EQ(sheet->size(), QSize(680, 480));
    EXPECT_TRUE(centred());
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == second; }));
    ASSERT_NO_FATAL_FAILURE(keyToFocus(Qt::Key_Escape));
    // Here Esc belongs to the content and must not close the sheet. The dismissal count, still 0
    // before the next Esc and 1 after it, confirms that.
    EXPECT_EQ(escapes.count(), 1);

    // Esc where the content has none of its own closes the sheet as the user's dismissal, and
    // the window takes the keyboard back.
    sheet->setContent(nullptr);
    // The temporary struct ends with this statement, but it does not own its widgets, so the one
    // handed to the sheet stays valid.
    sheet->setContent(NameContent().widget);
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == sheet && QApplication::focusWidget(); }));
    ASSERT_NO_FATAL_FAILURE(keyToFocus(Qt::Key_Escape));
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(dismissals.count(), 1);
    EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &main; }));
}

// The file sheet swapped into the preview sheet while it is up (as after a probe) takes the
// keyboard in its name field: typing edits the name and Esc cancels.
TEST_F(SheetsTest, AFileSheetSwappedInTakesTheKeyboard) {
    ASSERT_TRUE(QTest::qWaitForWindowActive(m_screen.get()));
    // The error view comes up first, so that the file sheet below replaces the content of an open
    // sheet and not of a closed one.
    manager().parseFlow().setParseError(ParseNotice{});
    manager().parseFlow().setShowPreviewSheet(true);
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &preview(); }));
    DirectHTTPFileMetadata file;
    file.suggestedFileName = QStringLiteral("archive.zip");
    // The extension is kept apart from the name: for archive.zip the field holds only "archive",
    // which is why typing "-2" at the end gives "archive-2".
    file.fileExtension = QStringLiteral("zip");
    manager().parseFlow().setParsedHTTPFileInfo(file);
    // The content is read without waiting, as setting the file info swaps the sheet's content at
    // once. Only the move of the focus is awaited.
    auto *sheet = qobject_cast<HTTPFilePreviewSheet *>(preview().content());
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == sheet->fileNameField(); }));
    // End drops any selection and puts the cursor behind the name; otherwise the typed characters
    // could replace the text instead of extending it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("-2"));
    EXPECT_EQ(sheet->fileNameField()->text(), QStringLiteral("archive-2"));
    ASSERT_NO_FATAL_FAILURE(keyToFocus(Qt::Key_Escape));
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    EXPECT_EQ(manager().parseFlow().parsedHTTPFileInfo(), std::nullopt);
    EXPECT_TRUE(waitUntil([&] { return QApplication::activeWindow() == m_screen.get(); }));
}

// The base record for the detail tests. Title, author, subtitle, file path and hash are left
// unset, so a test sees the short form by default and adds what it needs. The raw input and the
// download address differ, which keeps their two rows distinguishable.
DownloadTaskRecord record() {
    DownloadTaskRecord r;
    r.rawInput = QStringLiteral("https://media.example/watch?v=1");
    r.url = QStringLiteral("https://cdn.media.example/v1.mp4");
    r.siteName = QStringLiteral("youtube");
    r.fileName = QStringLiteral("v1.mp4");
    r.createdAt = 1700000000.0;
    return r;
}

TEST(TaskDetailViewTest, RowsFollowTheRecord) {
    DownloadItem item;
    item.fileName = QStringLiteral("v1.mp4");
    item.totalBytes = 3'145'728;  // 3.0 MB
    item.state = DownloadState::completed;
    item.videoCodec = QStringLiteral("H.264");
    // 75 seconds are one minute and fifteen, shown below as "1:15".
    item.durationSeconds = 75;

    // Reduces the rows to their label keys, so that one comparison checks which rows exist and in
    // what order.
    auto keys = [](const QList<DetailRow> &rows) {
        QStringList result;
        for (const auto &row : rows)
            result.append(row.labelKey);
        return result;
    };
    // Without a record: the item's own rows only.
    EXPECT_EQ(keys(TaskDetailView::rows(item, std::nullopt, QStringLiteral("/dl"))),
              (QStringList{"detail.videoCodec", "detail.fileSize", "detail.duration", "detail.state"}));

    // Empty title and author, no subtitle, no path, no hash.
    const auto rows = TaskDetailView::rows(item, record(), QStringLiteral("/dl"));
    EXPECT_EQ(keys(rows), (QStringList{"detail.originalUrl", "detail.fileName", "detail.site", "detail.downloadUrl",
                                       "detail.videoCodec", "detail.subtitle", "detail.fileSize", "detail.duration",
                                       "detail.state", "detail.createdAt", "detail.downloadPath"}));
    EXPECT_EQ(rows[5].value, L(QStringLiteral("detail.noSubtitle")));
    EXPECT_EQ(rows[7].value, QStringLiteral("1:15"));
    EXPECT_EQ(rows[8].value, L(QStringLiteral("state.completed")));
    // Without a stored path the row joins the download folder and the file name: "/dl" and
    // "v1.mp4" give "/dl/v1.mp4".
    EXPECT_EQ(rows[10].value, QStringLiteral("/dl/v1.mp4"));
    // The address is set in the monospaced style, the file name is not.
    EXPECT_TRUE(rows[0].mono);
    EXPECT_FALSE(rows[1].mono);

    auto full = record();
    full.title = QStringLiteral("Title");
    full.author = QStringLiteral("Author");
    full.selectedSubtitle = QStringLiteral("en");
    // A stored path wins over the folder passed in, so "/dl" must not appear in the last check.
    full.filePath = QStringLiteral("/elsewhere/v1.mp4");
    full.md5 = QStringLiteral("ab12");
    const auto fullRows = TaskDetailView::rows(item, full, QStringLiteral("/dl"));
    EXPECT_EQ(keys(fullRows),
              (QStringList{"detail.originalUrl", "detail.titleField", "detail.fileName", "detail.author", "detail.site",
                           "detail.downloadUrl", "detail.videoCodec", "detail.subtitle", "detail.fileSize",
                           "detail.duration", "detail.state", "detail.createdAt", "detail.downloadPath",
                           "detail.fileHash"}));
    // The title at index 1 and the author at index 3 push the subtitle from index 5 to 7. With no
    // track stored, "en" is shown as it is.
    EXPECT_EQ(fullRows[7].value, QStringLiteral("en"));
    // The hash comes last and is monospaced, so the path moves to the row before it.
    EXPECT_EQ(fullRows.last(), (DetailRow{QStringLiteral("detail.fileHash"), QStringLiteral("ab12"), true}));
    EXPECT_EQ(fullRows[fullRows.size() - 2].value, QStringLiteral("/elsewhere/v1.mp4"));
}

// A failed HLS task: no row for the audio codec the stream did not name, the subtitle by its
// language as the preview named it, where the file was to be saved, the reason in the window's
// words and, apart from it, what the library said.
TEST(TaskDetailViewTest, AFailedStreamShowsWhatItKnowsInTheWindowsWords) {
    DownloadItem item;
    item.fileName = QStringLiteral("clip.mp4");
    item.totalBytes = 13'631'488;  // 13.0 MB
    item.state = DownloadState::failed;
    item.qualityLabel = QStringLiteral("720p");
    item.videoCodec = QStringLiteral("H.264");
    // An empty codec name must give no row at all, not a row with an empty value.
    item.audioCodec = QString();
    const QString library = QStringLiteral("Failed to connect to 127.0.0.1 port 18475 after 0 ms: Couldn't connect to server");
    // The three parts are the key of the window's own wording, its arguments and the library's
    // text. They feed two different rows, so the raw text never stands in for the reason.
    item.failureReason = TaskFailureReason{QStringLiteral("failure.network.cannotConnect"), {}, library};

    SubtitleTrack english;
    english.id = QStringLiteral("subtitles:en");
    english.languageKey = QStringLiteral("en");
    english.languageCode = QStringLiteral("en");
    english.languageName = QStringLiteral("English");
    // A copy of the English track with its identity changed. The category is what adds the "auto"
    // mark behind the language name.
    SubtitleTrack caption = english;
    caption.id = QStringLiteral("automatic_captions:fr");
    caption.languageKey = QStringLiteral("fr");
    caption.languageCode = QStringLiteral("fr");
    caption.languageName = QStringLiteral("French");
    caption.category = SubtitleCategory::automaticCaptions;
    // Builds a record with the given subtitle choice, stores the track as JSON only if there is
    // one, and returns the rows as a map from label key to value. The map loses the order, so
    // these checks concern presence and wording only.
    const auto valuesOf = [&](const std::optional<SubtitleTrack> &track, const QString &id) {
        DownloadTaskRecord r = record();
        r.fileName = item.fileName;
        r.selectedSubtitle = id;
        if (track)
            r.subtitleJson = QString::fromUtf8(QJsonDocument(toJson(*track)).toJson(QJsonDocument::Compact));
        QMap<QString, QString> values;
        for (const DetailRow &row : TaskDetailView::rows(item, r, QStringLiteral("/dl")))
            values.insert(row.labelKey, row.value);
        return values;
    };

    const auto values = valuesOf(english, english.id);
    EXPECT_FALSE(values.contains(QStringLiteral("detail.audioCodec")));
    EXPECT_EQ(values.value(QStringLiteral("detail.videoCodec")), QStringLiteral("H.264"));
    EXPECT_EQ(values.value(QStringLiteral("detail.subtitle")), QStringLiteral("English"));
    EXPECT_EQ(values.value(QStringLiteral("detail.downloadPath")), QStringLiteral("/dl/clip.mp4"));
    EXPECT_EQ(values.value(QStringLiteral("detail.failureReason")), L(QStringLiteral("failure.network.cannotConnect")));
    EXPECT_EQ(values.value(QStringLiteral("detail.technical")), library);
    EXPECT_EQ(valuesOf(caption, caption.id).value(QStringLiteral("detail.subtitle")),
              QStringLiteral("French (") + L(QStringLiteral("preview.auto")) + QLatin1Char(')'));
    // Without the track kept with the task: its language's code.
    EXPECT_EQ(valuesOf(std::nullopt, english.id).value(QStringLiteral("detail.subtitle")), QStringLiteral("en"));

    // A reason the window made itself has no technical detail to show.
    item.failureReason = TaskFailureReason{QStringLiteral("failure.httpNotFound"), {QStringLiteral("404")}};
    EXPECT_FALSE(valuesOf(std::nullopt, QString()).contains(QStringLiteral("detail.technical")));
}

// A torrent's "Saved to": the folder of a multi-file torrent, whose files are all the task's; the
// file of a single-file one. The file list kept with the task says which it is (here as rows of
// earlier releases keep it, in the row itself).
TEST(TaskDetailViewTest, ATorrentIsSavedToItsFolder) {
    tarvio::test::TestServices services;
    DownloadItem item;
    item.fileName = QStringLiteral("alpha.bin");
    item.state = DownloadState::completed;
    // Builds a torrent record with the given file list and stored path, and returns the value of
    // its path row. The folder is worked out first by torrentTaskFolder() and handed to rows(),
    // which takes it as a separate argument.
    const auto savedTo = [&](const QStringList &files, const std::optional<QString> &filePath) {
        DownloadTaskRecord torrent = record();
        torrent.url = QStringLiteral("magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233");
        torrent.siteName = QStringLiteral("magnet");
        torrent.filePath = filePath;
        torrent.extraJson = QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("torrentFiles"), QJsonArray::fromStringList(files)},
                                      {QStringLiteral("torrentFolder"), QStringLiteral("/dl")}})
                .toJson(QJsonDocument::Compact));
        const auto folder = torrentTaskFolder(torrent, *services.services().taskStore);
        for (const DetailRow &row : TaskDetailView::rows(item, torrent, QStringLiteral("/dl"), folder)) {
            if (row.labelKey == QStringLiteral("detail.downloadPath"))
                return row.value;
        }
        // If there is no path row the result is a null string, which matches none of the expected
        // paths and so fails the check.
        return QString();
    };
    // The files lie in /dl/pack and /dl/pack/sub, and the answer is their shared folder /dl/pack,
    // neither the first file's path nor the subfolder.
    EXPECT_EQ(savedTo({QStringLiteral("/dl/pack/alpha.bin"), QStringLiteral("/dl/pack/sub/notes.txt")},
                      QStringLiteral("/dl/pack/alpha.bin")),
              QStringLiteral("/dl/pack"));
    // The only file lies directly in the download folder. Naming /dl would point at everything
    // else stored there, so the file itself is shown.
    EXPECT_EQ(savedTo({QStringLiteral("/dl/alpha.bin")}, QStringLiteral("/dl/alpha.bin")), QStringLiteral("/dl/alpha.bin"));
    // Still downloading: where it is being saved.
    EXPECT_EQ(savedTo({QStringLiteral("/dl/pack/alpha.bin"), QStringLiteral("/dl/pack/beta.bin")}, std::nullopt),
              QStringLiteral("/dl/pack"));
}

TEST(TaskDetailViewTest, ValuesAreCopiedWhole) {
    DownloadItem item;
    item.totalBytes = 3'145'728;  // 3.0 MB
    auto r = record();
    // The address comes to 322 characters, enough to need wrapping and shortening, so the text on
    // screen and the value to copy differ.
    r.rawInput = QStringLiteral("https://media.example/") + QString(300, QLatin1Char('x'));
    tarvio::test::TestServices services;
    // Declared before the view that uses it, so it is destroyed after the view.
    ThumbnailLoader thumbnails(services.services());
    TaskDetailView view(item, r, QStringLiteral("/dl"), thumbnails);
    view.show();
    // The original address is the first row, so its label is the first of the value labels.
    CopyableValueLabel *source = view.valueLabels().first();
    ASSERT_EQ(source->value(), r.rawInput);
    // A long address shows at most three lines.
    EXPECT_LE(source->text().count(QLatin1Char('\n')), 2);
    // Starts from an empty clipboard, so text left there earlier cannot satisfy the check.
    QGuiApplication::clipboard()->clear();
    QTest::mouseDClick(source, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), r.rawInput);
    // Both the button and the icon send the same request. The view does not close itself; whoever
    // holds it has to act on the signal.
    QSignalSpy closes(&view, &TaskDetailView::closeRequested);
    QTest::mouseClick(view.closeButton(), Qt::LeftButton);
    EXPECT_EQ(closes.count(), 1);
    QTest::mouseClick(view.closeIconButton(), Qt::LeftButton);
    EXPECT_EQ(closes.count(), 2);
}

TEST_F(SheetsTest, DetailSheetReadsTheStoredTask) {
    const qint64 taskId = m_services.newTask();
    DownloadItem item = addTask(QStringLiteral("stored"), DownloadState::paused);
    // The stored task and the list item are created apart; the dbId links them, and without it the
    // details could not find the stored record.
    manager().itemsModel()->update(item.id, [taskId](DownloadItem &row) { row.dbId = taskId; });
    m_screen->performRowAction(RowAction::details, item.id);
    SheetDialog *sheet = m_screen->detailSheet();
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    auto *view = qobject_cast<TaskDetailView *>(sheet->content());
    ASSERT_NE(view, nullptr);
    // The expected number comes from the same rows() call with the stored record, so the test
    // stays right when rows are added.
    EXPECT_EQ(view->valueLabels().size(), TaskDetailView::rows(*manager().itemsModel()->item(item.id),
                                                               *m_services.services().taskStore->fetchTask(taskId),
                                                               manager().settings().downloadPath())
                                              .size());
    // The record-free case in RowsFollowTheRecord has four rows even with codec, size and duration
    // known. More than four shows that the stored task was really read.
    EXPECT_GT(view->valueLabels().size(), 4);
    QTest::mouseClick(view->closeButton(), Qt::LeftButton);
    EXPECT_FALSE(sheet->isVisible());
}

} // namespace
} // namespace tarvio::ui

namespace tarvio::ui {
namespace {

TEST_F(SheetsTest, LoginPromptButtons) {
    // This address is what the prompt repeats in its input label, so it has to be submitted before
    // the prompt opens.
    manager().parseFlow().handleAddUrl(localUrl(QStringLiteral("needs-login")), QStringLiteral("manual"));
    manager().parseFlow().setShowLoginPrompt(true);
    SheetDialog *sheet = m_screen->loginSheet();
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    // The pointer is fetched once and used again after the sheet has been closed and reopened, so
    // the prompt has to stay the same object throughout.
    auto *prompt = qobject_cast<LoginPrompt *>(sheet->content());
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->inputLabel()->text(), localUrl(QStringLiteral("needs-login")));

    QTest::mouseClick(prompt->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().parseFlow().showLoginPrompt());
    EXPECT_FALSE(sheet->isVisible());

    manager().parseFlow().setShowLoginPrompt(true);
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    QTest::mouseClick(prompt->skipButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().parseFlow().showLoginPrompt());
    EXPECT_FALSE(sheet->isVisible());

    // Sign in: the prompt is gone before the login window is asked for.
    manager().parseFlow().setShowLoginPrompt(true);
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    // Records the flag at the moment the signal is sent. Checked only after the click, it would be
    // down in either order and prove nothing.
    bool hiddenFirst = false;
    QObject::connect(m_screen.get(), &DownloadListScreen::loginWindowRequested, m_screen.get(),
                     [&] { hiddenFirst = !manager().parseFlow().showLoginPrompt(); });
    QSignalSpy requests(m_screen.get(), &DownloadListScreen::loginWindowRequested);
    QTest::mouseClick(prompt->loginButton(), Qt::LeftButton);
    // ASSERT and not EXPECT, because the next lines index the first request. Its arguments are the
    // site's name, then its address.
    ASSERT_EQ(requests.count(), 1);
    EXPECT_EQ(requests[0][0].toString(), manager().parseFlow().loginSiteName());
    EXPECT_EQ(requests[0][1].toString(), manager().parseFlow().loginSiteUrl());
    EXPECT_TRUE(hiddenFirst);
}

TEST(ApplicationShellTest, MissingProgramLines) {
    YTDLPJSONBridge::HelperStatus available;
    available.isAvailable = true;
    // Left at its defaults, this status counts as unavailable and has no reason, so its line falls
    // back to the general wording. The next one carries a reason, which is shown instead.
    YTDLPJSONBridge::HelperStatus missing;
    YTDLPJSONBridge::HelperStatus reasoned;
    reasoned.errorDescription = QStringLiteral("not on PATH");
    const QString unavailable = L(QStringLiteral("advanced.ytdlpUnavailable"));

    // The rows hold references to the statuses above, so those have to stay alive as long as the
    // table. When both programs are missing, the helper's line comes before the runtime's.
    const struct {
        const char *name;
        const YTDLPJSONBridge::HelperStatus &helper;
        const YTDLPJSONBridge::HelperStatus &runtime;
        bool takesRuntime;
        QStringList lines;
    } cases[] = {
        {"both there", available, available, true, {}},
        {"runtime missing", available, reasoned, true, {QStringLiteral("Deno: not on PATH")}},
        // An extractor without the runtime option parses without one: nothing to warn of.
        {"runtime missing, extractor takes none", available, reasoned, false, {}},
        {"extractor missing", missing, available, false, {QStringLiteral("tarvio_helper: ") + unavailable}},
        {"both missing", reasoned, missing, true,
         {QStringLiteral("tarvio_helper: not on PATH"), QStringLiteral("Deno: ") + unavailable}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ApplicationShell::missingProgramLines(c.helper, c.runtime, c.takesRuntime), c.lines) << c.name;
    // The body takes the lines joined by one line feed in its one placeholder.
    EXPECT_EQ(L(QStringLiteral("alert.ytdlpRequiredBody")).count(QStringLiteral("%1")), 1);
}

// A task store that could not be used as it was is said in the window, not only in the log:
// the user learns where the old file was kept rather than seeing an empty list.
TEST(ApplicationShellTest, ATaskStoreThatWasSetAsideIsReportedInAnAlert) {
    tarvio::test::TestServices services;
    const QString path = services.path(QStringLiteral("kept.db"));
    // Writes 6000 bytes that are no database, so opening the store has real content to set aside
    // and not just an empty file.
    ASSERT_TRUE(tarvio::test::writeFile(path, QByteArray("not a database ").repeated(400)));
    // The store must be swapped before the shell is built, since the shell is given these services
    // and reports the problem of the store it finds there.
    services.services().taskStore = std::make_shared<DatabaseManager>(path);
    const auto problem = services.services().taskStore->startupProblem();
    ASSERT_TRUE(problem.has_value());

    ApplicationShell shell(services.services(), makeBridgeEnvironment(services.services()));
    shell.launch();
    // A QPointer turns null if the message box is deleted, so a closed alert cannot leave a
    // dangling pointer behind.
    QPointer<QMessageBox> alert;
    ASSERT_TRUE(waitUntil([&] {
        // The test has no direct handle on the alert, so it searches the open windows and picks
        // the visible box by its translated title text.
        for (QWidget *window : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(window);
            if (box && box->isVisible() && box->text() == L(QStringLiteral("alert.taskStoreProblemTitle")))
                alert = box;
        }
        return !alert.isNull();
    }));
    EXPECT_EQ(alert->informativeText(), ApplicationShell::storeProblemText(*problem));
    // The path is checked separately because the comparison above would also pass if
    // storeProblemText() left it out.
    EXPECT_TRUE(alert->informativeText().contains(problem->movedAsidePath));
}

} // namespace
} // namespace tarvio::ui
