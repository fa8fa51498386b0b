// Every window, sheet, prompt and alert of the application, opened in English and in Simplified
// Chinese, walked widget by widget: in English no text a user can see holds a Chinese
// character, in Chinese none is a raw string-table key.
#include "extractor/ytdlp_document_mapping.h"
#include "extractor/ytdlp_helper_discovery.h"
#include "interface_language.h"
#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "platform/settings_store.h"
#include "storage/app_resource_bundle.h"
#include "support/loopback_ports.h"
#include "support/wait.h"
#include "ui/application_shell.h"
#include "ui/download_list_screen.h"
#include "ui/list/search_filter_panel.h"
#include "ui/list/task_detail_view.h"
#include "ui/list/task_list_view.h"
#include "ui/list/task_row_delegate.h"
#include "ui/list/thumbnail_loader.h"
#include "ui/main_window.h"
#include "ui/settings/settings_content_view.h"
#include "ui/sheets/collection_preview_sheet.h"
#include "ui/sheets/delete_files_prompt.h"
#include "ui/sheets/http_file_preview_sheet.h"
#include "ui/sheets/login_prompt.h"
#include "ui/sheets/parsing_error_view.h"
#include "ui/sheets/parsing_progress_view.h"
#include "ui/sheets/torrent_file_selection_sheet.h"
#include "ui/sheets/video_preview_sheet.h"
#include "ui/toolkit_translations.h"
#include "ui/weblogin/site_data_manager.h"
#include "window_fixture.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTabBar>

#include <gtest/gtest.h>

namespace tarvio::ui {
namespace {

using namespace std::chrono_literals;
using tarvio::test::waitUntil;

// Texts that are the same in every interface language: a language's own name in the language
// picker.
const QStringList kOwnNames{QStringLiteral("English"), QStringLiteral("简体中文")};

// What a user can read of `root` and its visible descendants: labels, buttons, fields, pop-up
// items, menus, tab titles, tooltips, window titles, and the rows of item views (the texts the
// model gives their painters and tooltips).
QStringList visibleTexts(QWidget *root) {
    QStringList texts;
    QList<QWidget *> widgets{root};
    // findChildren() searches recursively, so nested panels and menus owned by the root come
    // along; the loop then drops the hidden ones.
    widgets += root->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        // isVisibleTo() asks whether the widget would show if the root did, so a page hidden
        // behind another is left out. The root itself is read in either case.
        if (widget != root && !widget->isVisibleTo(root))
            continue;
        texts << widget->toolTip() << widget->accessibleName() << widget->windowTitle();
        // These tests are separate ifs rather than a chain, since one widget can match several of
        // them. A text gathered twice does no harm, as the caller checks texts one by one.
        if (auto *label = qobject_cast<QLabel *>(widget))
            texts << label->text();
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            texts << button->text();
        // The placeholder is taken even when the field holds text, because it appears as soon as
        // the user clears the field.
        if (auto *field = qobject_cast<QLineEdit *>(widget))
            texts << field->text() << field->placeholderText();
        // All entries are read, not just the current one, since the user sees the rest on opening
        // the list.
        if (auto *box = qobject_cast<QComboBox *>(widget)) {
            for (int i = 0; i < box->count(); ++i)
                texts << box->itemText(i);
        }
        if (auto *tabs = qobject_cast<QTabBar *>(widget)) {
            for (int i = 0; i < tabs->count(); ++i)
                texts << tabs->tabText(i) << tabs->tabToolTip(i);
        }
        if (auto *box = qobject_cast<QMessageBox *>(widget))
            texts << box->text() << box->informativeText();
        for (QAction *action : widget->actions())
            texts << action->text() << action->toolTip();
        if (auto *menu = qobject_cast<QMenu *>(widget)) {
            for (QAction *action : menu->actions())
                texts << action->text();
        }
        // A view may have no model yet, hence the second half of the condition.
        if (auto *view = qobject_cast<QAbstractItemView *>(widget); view && view->model()) {
            const QAbstractItemModel *model = view->model();
            for (int row = 0; row < model->rowCount(); ++row) {
                // Only the first column of the top-level rows is read, which fits lists; a tree or
                // a table with more columns would need more here.
                const QModelIndex index = model->index(row, 0);
                texts << index.data(Qt::DisplayRole).toString() << index.data(Qt::ToolTipRole).toString();
            }
        }
    }
    // Null and empty strings compare equal in Qt, so this drops both. What remains is real text,
    // which lets the caller treat an empty list as a failure.
    texts.removeAll(QString());
    return texts;
}

// The keys of the English table, which every other table shares.
QSet<QString> tableKeys() {
    QFile file(AppResourceBundle::resourcesFolder() + QStringLiteral("/en.lproj/Localizable.json"));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
    // be used in a function that returns one.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList keys = QJsonDocument::fromJson(file.readAll()).object().keys();
    return QSet<QString>(keys.cbegin(), keys.cend());
}

// Each test runs once per language. The base fixture supplies the manager and the services,
// check() does the walking and judging, and sampleVideo() and addTasks() supply content. That
// content is plain ASCII on purpose: a Chinese title among it would fail the English run although
// the interface was right.
class InterfaceLanguageTest : public test::WindowTest, public ::testing::WithParamInterface<const char *> {
protected:
    InterfaceLanguageTest() : m_language(QString::fromLatin1(GetParam())) {}
    // A shell of the test may have put the toolkit's texts into another language.
    ~InterfaceLanguageTest() override { ToolkitTranslations::apply(QLocale(QLocale::English)); }

    // Besides choosing the rule in check(), this serves as the expected value where a comparison
    // must hold in one language and fail in the other.
    bool english() const { return m_language == QLatin1String("en"); }

    // Walks `root` (shown first) and checks each text for the language in force.
    void check(QWidget &root, const char *what) {
        SCOPED_TRACE(what);
        // Widgets already on screen are left as they are; the others stay shown after the check,
        // so a caller that needs them gone has to hide them.
        if (!root.isVisible())
            root.show();
        // Pending events are handled first, so that texts set in answer to the showing are in
        // place before they are read.
        QCoreApplication::processEvents();
        // The ranges cover the ideographs, the CJK punctuation and the full-width forms, so a lone
        // full-width comma or colon left in an English text is caught too.
        static const QRegularExpression chinese(QStringLiteral("[\\x{3400}-\\x{9fff}\\x{3000}-\\x{303f}\\x{ff00}-\\x{ffef}]"));
        // Loaded once, at the first check, and shared by both language runs; that works because
        // the keys are the same in both tables.
        static const QSet<QString> keys = tableKeys();
        const QStringList texts = visibleTexts(&root);
        // Without this, a widget that shows no text at all would pass the loop below unexamined.
        EXPECT_FALSE(texts.isEmpty());
        for (const QString &text : texts) {
            // The language picker shows 简体中文 in the English interface as well, which the rule for
            // English would otherwise reject.
            if (kOwnNames.contains(text))
                continue;
            // The two languages need different rules. English must hold no Chinese character, but
            // Chinese may well hold Latin text such as file names and addresses, so there only a
            // text that is, once trimmed, exactly a table key counts as untranslated.
            if (english())
                EXPECT_FALSE(text.contains(chinese)) << what << ": " << text.toStdString();
            else
                EXPECT_FALSE(keys.contains(text.trimmed())) << what << ": " << text.toStdString();
        }
    }

    // A page document as the extractor gives it: two qualities, a subtitle, chapters.
    ParsedVideoInfo sampleVideo() {
        // The sheet's input goes through the same mapping as a real extractor document instead of
        // being filled in by hand, so the fields the sheet reads are set the way the mapping sets
        // them.
        const QJsonObject document{
            {QStringLiteral("id"), QStringLiteral("clip1")},
            {QStringLiteral("title"), QStringLiteral("Harbour at dusk")},
            {QStringLiteral("uploader"), QStringLiteral("Media Example")},
            {QStringLiteral("duration"), 125},
            {QStringLiteral("webpage_url"), QStringLiteral("https://media.example/watch/clip1")},
            {QStringLiteral("formats"),
             QJsonArray{QJsonObject{{QStringLiteral("format_id"), QStringLiteral("720")},
                                    {QStringLiteral("url"), QStringLiteral("https://cdn.media.example/720.mp4")},
                                    {QStringLiteral("ext"), QStringLiteral("mp4")},
                                    {QStringLiteral("vcodec"), QStringLiteral("avc1")},
                                    {QStringLiteral("acodec"), QStringLiteral("mp4a")},
                                    {QStringLiteral("height"), 720},
                                    {QStringLiteral("width"), 1280},
                                    {QStringLiteral("filesize"), 52'000'000}},
                        QJsonObject{{QStringLiteral("format_id"), QStringLiteral("360")},
                                    {QStringLiteral("url"), QStringLiteral("https://cdn.media.example/360.mp4")},
                                    {QStringLiteral("ext"), QStringLiteral("mp4")},
                                    {QStringLiteral("vcodec"), QStringLiteral("avc1")},
                                    {QStringLiteral("acodec"), QStringLiteral("mp4a")},
                                    {QStringLiteral("height"), 360},
                                    {QStringLiteral("width"), 640},
                                    {QStringLiteral("filesize"), 12'000'000}}}},
            {QStringLiteral("subtitles"),
             QJsonObject{{QStringLiteral("en"), QJsonArray{QJsonObject{{QStringLiteral("ext"), QStringLiteral("vtt")},
                                                                       {QStringLiteral("url"), QStringLiteral("https://media.example/en.vtt")},
                                                                       {QStringLiteral("name"), QStringLiteral("English")}}}}}},
            {QStringLiteral("chapters"),
             QJsonArray{QJsonObject{{QStringLiteral("start_time"), 0}, {QStringLiteral("end_time"), 60}, {QStringLiteral("title"), QStringLiteral("Start")}}}},
        };
        return YTDLPJSONBridge::buildParsedVideoInfo(QStringLiteral("generic"), QStringLiteral("https://media.example/watch/clip1"),
                                                     document);
    }

    void addTasks() {
        // Five tasks in five states: failed, downloading, completed, paused and waiting, so the
        // wording for each of these appears in the rows and later in the detail views.
        const DownloadItem failed = addTask(QStringLiteral("Podcast episode 112.m4a"), DownloadState::failed, 0.18);
        // addTask() hands back a copy, so a change has to go through the model by id to reach the
        // row. The reason is stored as a key with its argument and becomes text only when it is
        // shown.
        manager().itemsModel()->update(failed.id, [](DownloadItem &item) {
            item.failureReason = TaskFailureReason{QStringLiteral("failure.toolMissing"), {QStringLiteral("aria2c")}};
        });
        const DownloadItem running = addTask(QStringLiteral("Mountain timelapse 4K.webm"), DownloadState::downloading, 0.42);
        manager().itemsModel()->update(running.id, [](DownloadItem &item) {
            item.activity = RowActivity::transfer;
            item.bytesPerSecond = 3'355'443;  // 3.2 MB/s
            item.downloadedBytes = 5'000'000;
        });
        addTask(QStringLiteral("Evening concert recording.mp4"), DownloadState::completed, 1.0);
        addTask(QStringLiteral("Lecture 07.mp4"), DownloadState::paused, 0.63);
        addTask(QStringLiteral("ubuntu-24.04-desktop-amd64.iso"), DownloadState::waiting);
    }

    // Declared before m_language, so it reads the parameter directly. Members are built after the
    // base class and destroyed before it, so the language is in force for the test body while the
    // base fixture is set up and taken down outside it.
    test::ScopedInterfaceLanguage m_language_scope{QString::fromLatin1(GetParam())};
    QString m_language;
};

TEST_P(InterfaceLanguageTest, EveryWindowSheetPromptAndAlertSpeaksTheInterfaceLanguage) {
    addTasks();
    // The main window with its rows, and with the search panel open.
    MainWindow window(manager());
    window.resize(1200, 800);
    check(window, "main window");
    // The panel is walked only once it is visible, since visibleTexts() skips hidden widgets and
    // would pass over it without a failure.
    window.screen()->setSearchPanelShown(true);
    ASSERT_TRUE(waitUntil([&] { return window.screen()->searchPanel()->isVisible(); }));
    check(window, "main window with the search panel");
    window.screen()->setSearchPanelShown(false);
    check(*window.menuBar(), "menu bar");
    // The search is recursive, so submenus are found along with the menus of the bar.
    for (QMenu *menu : window.menuBar()->findChildren<QMenu *>()) {
        if (menu->actions().isEmpty())
            continue;  // the bar's own overflow menu, filled only when the bar is too narrow
        check(*menu, "menu");
        // check() opened the menu as a pop-up; it is closed again before the next one is shown.
        menu->hide();
    }

    // The settings with each of their tabs, the about window and the site data.
    SettingsContentView settings(manager());
    check(settings, "settings");
    // Widgets on a tab that is not selected are hidden and therefore skipped, so the tabs have to
    // be brought forward one at a time.
    for (int tab = 0; tab < SettingsContentView::kTabCount; ++tab) {
        ASSERT_TRUE(settings.selectTab(tab));
        check(settings, "settings tab");
    }

    // The sheets' contents.
    LoginPrompt login(manager());
    check(login, "login prompt");
    ParsingProgressView parsing;
    // The steps arrive as finished text, so they are translated here, under the language in force.
    // The third has its placeholder filled with 3 seconds.
    parsing.setState(QStringLiteral("https://media.example/watch/clip1"), QStringLiteral("clipboard"),
                     {L(QStringLiteral("parse.step.prepareHelper")), L(QStringLiteral("parse.step.startHelper")),
                      L(QStringLiteral("parse.step.waitingSeconds")).arg(3)});
    check(parsing, "parsing view");
    ParsingErrorView error;
    error.setError(ParseNotice{ParseNotice::Code::unsupportedSite});
    check(error, "parse error view");
    VideoPreviewSheet video(sampleVideo(), manager().services(), manager().settings().downloadPath());
    check(video, "video preview");
    DirectHTTPFileMetadata metadata;
    metadata.originalURL = QStringLiteral("https://downloads.example.org/sample.tar.gz");
    metadata.finalURL = metadata.originalURL;
    metadata.suggestedFileName = QStringLiteral("sample.tar.gz");
    metadata.fileExtension = QStringLiteral("gz");
    metadata.mimeType = QStringLiteral("application/gzip");
    // Exactly 700 MiB (700 x 1,048,576), large enough for the size to be written in MB.
    metadata.contentLength = 734'003'200;
    metadata.acceptsRanges = true;
    metadata.statusCode = 200;
    metadata.sourceHost = QStringLiteral("downloads.example.org");
    HTTPFilePreviewSheet file(metadata, QStringLiteral("/home/alex/Downloads"));
    check(file, "direct file preview");
    SiteCollectionPlan plan;
    plan.siteKey = QStringLiteral("youtube");
    plan.pageURL = QStringLiteral("https://www.youtube.com/playlist?list=PL0example");
    plan.title = QStringLiteral("Lecture series");
    plan.allowsImport = true;
    for (int i = 0; i < 3; ++i) {
        SiteCollectionPlanItem item;
        item.id = QString::number(i);
        item.title = QStringLiteral("Lecture %1").arg(i);
        item.url = QStringLiteral("https://www.youtube.com/watch?v=LA%1").arg(i);
        // Items 0 and 1 are supported and item 2 is not, so the sheet has both kinds of row to
        // word.
        item.isSupported = i != 2;
        plan.items.append(item);
    }
    // A count above zero gives the sheet a reason to show its note on items left out, which is
    // asserted to exist below.
    plan.notShownCount = 4;
    CollectionPreviewSheet collection(plan);
    check(collection, "collection preview");
    ASSERT_NE(collection.notShownLabel(), nullptr);
    // check() recognises a key only when it is the whole text, and only in Chinese. This looks at
    // the beginning of the label instead, so a key followed by other text is found in both
    // languages.
    EXPECT_FALSE(collection.notShownLabel()->text().startsWith(QStringLiteral("collection.")));
    // The list is emptied for the prompt and filled again right after it, because the loop over
    // detail views at the end takes its items from the manager.
    manager().removeAllItems();
    DeleteFilesPrompt prompt(manager());
    check(prompt, "delete prompt");
    addTasks();

    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:c9e15763f722f23e98a29decdfae341b98d53056&dn=Open+Movies");
    // No files are given, so this one stays in the waiting state. The callback ignores the answer,
    // as nothing is downloaded here. The selection is declared before its sheet and so outlives
    // it.
    PendingTorrentSelection waiting(-1, magnet, {}, [](std::optional<QList<int>>) {});
    TorrentFileSelectionSheet waitingSheet(waiting);
    check(waitingSheet, "torrent sheet, waiting");
    PendingTorrentSelection resolved(-2, magnet, {}, [](std::optional<QList<int>>) {});
    TorrentFileInfo one;
    one.index = QStringLiteral("1");
    one.path = QStringLiteral("/dl/Open Movies/Sintel.mkv");
    // Lengths, indexes and flags are text in this structure, in the way aria2's RPC interface
    // reports them.
    one.length = QStringLiteral("885700000");
    one.selected = QStringLiteral("true");
    // Copied from the first file, so the second is marked as selected too; only index, path and
    // length change.
    TorrentFileInfo two = one;
    two.index = QStringLiteral("2");
    two.path = QStringLiteral("/dl/Open Movies/README.txt");
    two.length = QStringLiteral("120");
    // The files are set before resolving ends, and both before the sheet is built, so the sheet
    // starts out with the finished list.
    resolved.setFiles({one, two});
    resolved.setIsResolving(false);
    TorrentFileSelectionSheet listSheet(resolved);
    check(listSheet, "torrent sheet, files");
    // With a limit of 10 ms the timeout comes almost at once. The sheet is created before the
    // wait, so it is read after its selection has run out of time.
    PendingTorrentSelection timedOut(-3, magnet, {}, [](std::optional<QList<int>>) {}, 10ms);
    TorrentFileSelectionSheet timeoutSheet(timedOut);
    ASSERT_TRUE(waitUntil([&] { return timedOut.didTimeout(); }, 10s));
    check(timeoutSheet, "torrent sheet, timed out");

    // Declared outside the loop because the detail views are handed it and are destroyed at the
    // end of each round.
    ThumbnailLoader thumbnails(m_services.services());
    for (const DownloadItem &item : manager().items()) {
        // The record is filled from the item by hand rather than fetched from the store; the
        // creation time is a fixed number, so it does not vary between runs.
        DownloadTaskRecord record;
        record.rawInput = item.url;
        record.url = item.url;
        record.title = item.fileName;
        record.fileName = item.fileName;
        record.createdAt = 1765800000.0;
        TaskDetailView detail(item, record, manager().settings().downloadPath(), thumbnails);
        check(detail, "detail view");
    }
}

// The application as launched: its alerts (a program missing, a file nothing opens, a task not
// added) and its secondary windows.
TEST_P(InterfaceLanguageTest, TheApplicationsAlertsAndWindowsSpeakTheInterfaceLanguage) {
    // The bridge gets the same cookie store, settings and secrets as the shell, so both see one
    // state. The home and temporary folders are paths supplied by the fixture, not the user's own.
    YTDLPBridgeEnvironment environment;
    environment.cookieStore = m_services.services().cookieStore;
    environment.settings = m_services.services().settings;
    environment.secrets = m_services.services().secrets;
    environment.discovery = std::make_shared<const YTDLPHelperDiscovery>(m_services.services().tools);
    environment.homeFolder = m_services.path(QStringLiteral("home"));
    environment.temporaryFolder = m_services.path(QStringLiteral("tmp"));
    ApplicationShell shell(m_services.services(), environment);
    shell.launch();
    // The toolkit's own dialogs (the folder picker's title) speak it too.
    const auto folderPickerTitle = [] { return QCoreApplication::translate("QFileDialog", "Find Directory"); };
    const QString qtsOwn = QStringLiteral("Find Directory");
    // translate() returns its source text when no translation is installed, so equality stands for
    // English. Comparing the result with english() tests both directions: in Chinese the title
    // must differ.
    EXPECT_EQ(folderPickerTitle() == qtsOwn, english()) << folderPickerTitle().toStdString();
    // The test's tools hold no extractor: the launch warns of it.
    const auto alerts = [] {
        // Gathered afresh on every call, because alerts open and close while the test waits.
        QList<QMessageBox *> shown;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                shown.append(box);
        }
        return shown;
    };
    ASSERT_TRUE(waitUntil([&] { return !alerts().isEmpty(); }, 60s));
    // The loop runs over a list taken once, so closing an alert inside it does not disturb the
    // iteration.
    for (QMessageBox *alert : alerts()) {
        check(*alert, "dependency alert");
        alert->close();
    }
    // The first alerts must be gone before new ones are raised, since the next wait counts exactly
    // three.
    ASSERT_TRUE(waitUntil([&] { return alerts().isEmpty(); }));
    // The signal is emitted directly, once with each value of its flag, so no file has to fail to
    // open. Together with the refused task that makes three alerts.
    emit shell.manager()->operations().openFailed(QStringLiteral("/home/alex/Downloads/clip.mp4"), true);
    emit shell.manager()->operations().openFailed(QStringLiteral("/home/alex/Downloads/clip.mkv"), false);
    shell.manager()->newTaskRefusals().report(L(QStringLiteral("error.invalidUrl")));
    ASSERT_TRUE(waitUntil([&] { return alerts().size() == 3; }));
    for (QMessageBox *alert : alerts())
        check(*alert, "alert");
    // Closed so that none of them is still open when the visible top-level windows are walked
    // below.
    for (QMessageBox *alert : alerts())
        alert->close();

    // The site-data window's content, on the cookie store alone (no login browser in this test).
    m_services.services().cookieStore->saveCookies(CookieMap{{QStringLiteral("SID"), QStringLiteral("x")}}, QStringLiteral("youtube"));
    // The cookie saved just before gives the view a site to list. The null pointer stands for the
    // absent login browser.
    SiteDataManager siteData(*m_services.services().cookieStore, nullptr, {});
    check(siteData, "site data");

    shell.openSettings();
    shell.openAbout();
    int windows = 0;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        // The main window gets its own check at the end, and menus are top-level widgets too but
        // are no windows in this sense.
        if (widget->isVisible() && widget != shell.mainWindow() && !qobject_cast<QMenu *>(widget)) {
            check(*widget, "secondary window");
            ++windows;
        }
    }
    // A loop that found nothing would report no failure by itself; the lower bound makes that
    // visible.
    EXPECT_GE(windows, 2);
    check(*shell.mainWindow(), "main window");

    // The toolkit's texts follow a switch of the setting, which the texts read from the
    // application's store.
    const auto previousStore = platform::SettingsStore::shared();
    // The shared store is global to the process. The guard below puts the former one back on
    // leaving the test, even when an assertion returns early, so later tests are not left reading
    // this fixture's settings.
    platform::SettingsStore::setShared(m_services.services().settings);
    const auto restoreStore = qScopeGuard([&] { platform::SettingsStore::setShared(previousStore); });
    // Switches to the opposite language, so the expected result flips: in the English run the
    // title must now differ from Qt's own. Going back to "system" afterwards must follow the
    // fixture's preferred language again.
    shell.manager()->settings().setInterfaceLanguage(english() ? QStringLiteral("zh-Hans") : QStringLiteral("en"));
    EXPECT_EQ(folderPickerTitle() == qtsOwn, !english()) << folderPickerTitle().toStdString();
    shell.manager()->settings().setInterfaceLanguage(QStringLiteral("system"));
    EXPECT_EQ(folderPickerTitle() == qtsOwn, english()) << folderPickerTitle().toStdString();
}

// A download whose server refuses the connection: its row and its details say so in the
// interface language; the HTTP library's own words show only as the detail view's technical
// detail.
TEST_P(InterfaceLanguageTest, ARefusedConnectionIsToldInTheInterfaceLanguage) {
    // Neither saved tasks nor notifications are wanted: this manager starts with an empty list and
    // holds only the download made below.
    DownloadManager::Options options;
    options.loadPersistedState = false;
    options.prepareNotifications = false;
    DownloadEngine::Timing timing;
    // Two attempts with a delay unit of 10 ms let the download fail quickly.
    timing.retryDelayUnit = 10ms;
    timing.maxAttempts = 2;
    options.httpTiming = timing;
    DownloadManager refusing(m_services.services(), options);
    // With automatic retry left on, the task could leave the failed state again while the test is
    // still looking at it.
    refusing.settings().setAutoRetry(false);
    // Nothing listens on the port: the connection is refused.
    const QString url =
        QStringLiteral("http://127.0.0.1:%1/clip.mp4").arg(tarvio::test::freeLoopbackPorts(1).front());
    // Filled in as if the server had already answered a probe, which lets the download start
    // without one; the refusal then comes from the transfer itself.
    DirectHTTPFileMetadata file;
    file.originalURL = url;
    file.finalURL = url;
    file.suggestedFileName = QStringLiteral("clip.mp4");
    file.fileExtension = QStringLiteral("mp4");
    file.contentLength = 13'631'488;
    file.acceptsRanges = true;
    file.statusCode = 200;
    file.sourceHost = QStringLiteral("127.0.0.1");
    refusing.parseFlow().setParsedHTTPFileInfo(file);
    refusing.parseFlow().startHTTPFileDownloadFromPreview(file.suggestedFileName);
    const auto failed = [&]() -> std::optional<DownloadItem> {
        for (const DownloadItem &item : refusing.items()) {
            if (item.state == DownloadState::failed)
                return item;
        }
        return std::nullopt;
    };
    // The assertion guards the dereference that follows. The item is copied once, so the later
    // comparisons all refer to the same state.
    ASSERT_TRUE(waitUntil([&] { return failed().has_value(); }, 60s));
    const DownloadItem item = *failed();

    // The library says "Failed to connect to 127.0.0.1 port ...: Couldn't connect to server".
    const auto libraryWords = [](const QString &text) {
        return text.contains(QStringLiteral("Failed to connect"), Qt::CaseInsensitive) ||
               text.contains(QStringLiteral("Couldn't connect"), Qt::CaseInsensitive);
    };
    const QString reason = TaskRowDelegate::failureText(item).value_or(QString());
    // The expected text is looked up in the language in force, so the same line holds for both
    // runs.
    EXPECT_EQ(reason, L(QStringLiteral("failure.network.cannotConnect")));
    EXPECT_FALSE(libraryWords(reason)) << reason.toStdString();
    ASSERT_TRUE(item.failureReason.has_value());
    // The library's English words are kept in a field of their own, whatever the interface
    // language.
    EXPECT_TRUE(libraryWords(item.failureReason->technical)) << item.failureReason->technical.toStdString();

    // Built on the manager with the refused download, not on the fixture's own, which has no such
    // task.
    MainWindow window(refusing);
    window.resize(1200, 800);
    check(window, "main window with a refused download");
    // A second walk is needed because check() would let these words through: they hold no Chinese
    // character and are no table key.
    for (const QString &text : visibleTexts(&window))
        EXPECT_FALSE(libraryWords(text)) << text.toStdString();
    // save() does not create folders, so the target has to exist first. The language in the file
    // name keeps the two runs from overwriting each other's picture.
    QDir().mkpath(QStringLiteral(TARVIO_SCREENSHOT_DIR));
    EXPECT_TRUE(window.grab().save(QStringLiteral(TARVIO_SCREENSHOT_DIR "/refused-connection-%1.png").arg(m_language)));

    // The details: the reason as the row says it, and apart from it, marked, what the library said.
    ThumbnailLoader thumbnails(m_services.services());
    const auto stored = m_services.services().taskStore->fetchTask(item.dbId.value_or(0));
    // Two layers are tested: whether the store answered, and whether it holds a task with that id.
    // Only then may both be unwrapped below.
    ASSERT_TRUE(stored && stored->has_value());
    // A reference into stored, which has to stay alive as long as the record is used.
    const DownloadTaskRecord &record = **stored;
    // Kept with the task as it was given, so a restart shows the same.
    EXPECT_EQ(record.failureReason(), item.failureReason);
    TaskDetailView detail(item, record, refusing.settings().downloadPath(), thumbnails);
    check(detail, "detail view of a refused download");
    // Keyed by object name, so the values are found without relying on captions, which change with
    // the language, or on their order.
    QHash<QString, QString> values;
    for (const CopyableValueLabel *value : detail.valueLabels())
        values.insert(value->objectName(), value->value());
    EXPECT_EQ(values.value(QStringLiteral("detail.failureReason")), reason);
    // The library's wording is expected here unchanged, while the reason above it is the
    // translated text of the row.
    EXPECT_EQ(values.value(QStringLiteral("detail.technical")), item.failureReason->technical);
    EXPECT_FALSE(values.value(QStringLiteral("detail.downloadPath")).isEmpty());
    EXPECT_TRUE(detail.grab().save(QStringLiteral(TARVIO_SCREENSHOT_DIR "/refused-connection-details-%1.png").arg(m_language)));
}

// GoogleTest allows only letters, digits and underscores in these names, so "zh-Hans" with its
// hyphen cannot serve as one; the first letter of the parameter picks a plain name instead.
INSTANTIATE_TEST_SUITE_P(Languages, InterfaceLanguageTest, ::testing::Values("en", "zh-Hans"),
                         [](const auto &info) { return std::string(info.param[0] == 'e' ? "English" : "Chinese"); });

} // namespace
} // namespace tarvio::ui
