// The task list screen: the selection rules, the row buttons and context menu in every state,
// the delete prompt, the collection import banner and the search filter panel.
#include "ui/download_list_screen.h"

#include "interface_language.h"
#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "sites/site_collection_import_progress.h"
#include "storage/localization.h"
#include "ui/list/collection_import_banner.h"
#include "ui/list/search_filter_panel.h"
#include "ui/list/task_filter_model.h"
#include "ui/list/task_list_view.h"
#include "ui/main_toolbar.h"
#include "ui/sheets/delete_files_prompt.h"
#include "ui/sheets/sheet_dialog.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/toggle_switch.h"
#include "ui/widgets/ui_style.h"
#include "window_fixture.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <functional>

namespace tarvio::ui {
namespace {

using tarvio::test::waitUntil;

// Runs the real list screen on the manager of the window fixture, so a click travels through the
// view and the screen to the manager, and the tests read the result from either end.
class TaskListTest : public test::WindowTest {
protected:
    // The screen is given a size and shown at once, because row rectangles, mouse clicks and
    // visibility checks need a laid-out window.
    TaskListTest() {
        m_screen = std::make_unique<DownloadListScreen>(manager());
        m_screen->resize(1200, 800);
        m_screen->show();
    }
    // The screen works on the base fixture's manager, so it is destroyed here, before the base
    // class begins to take that manager down.
    ~TaskListTest() override { m_screen.reset(); }

    TaskListView &list() { return *m_screen->listView(); }

    // Ten tasks; position i shows the task named "task<i>".
    QList<QUuid> addTen() {
        // A new task goes to the top of the list, so counting down leaves task0 at position 0 and
        // task9 at position 9.
        for (int i = 9; i >= 0; --i)
            addTask(QStringLiteral("task%1").arg(i), DownloadState::waiting);
        // Read back from the view and not collected while adding, so ids[i] is by construction the
        // task shown at position i.
        QList<QUuid> ids;
        for (int i = 0; i < 10; ++i)
            ids.append(list().itemAt(i)->id);
        return ids;
    }

    // Turns list positions into the set of ids the manager keeps as its selection; the order of
    // the positions does not matter.
    QSet<QUuid> positions(const QList<QUuid> &ids, std::initializer_list<int> wanted) {
        QSet<QUuid> result;
        for (int i : wanted)
            result.insert(ids[i]);
        return result;
    }

    std::unique_ptr<DownloadListScreen> m_screen;
};

TEST_F(TaskListTest, SelectionRules) {
    const QList<QUuid> ids = addTen();
    const auto none = Qt::NoModifier;

    // Shift without an anchor behaves as a plain click.
    list().handleRowClick(3, Qt::ShiftModifier);
    EXPECT_EQ(manager().selectedItems(), positions(ids, {3}));
    EXPECT_EQ(list().anchor(), 3);

    // Control (or meta) toggles and moves the anchor, also when shift is held.
    list().handleRowClick(5, Qt::ControlModifier);
    // Row 3 stays selected: a toggle adds to the selection where a plain click would have replaced
    // it.
    EXPECT_EQ(manager().selectedItems(), positions(ids, {3, 5}));
    list().handleRowClick(6, Qt::MetaModifier | Qt::ShiftModifier);
    // The anchor is 5 at this point. Had shift won, the range 5 to 6 would have dropped row 3, so
    // its presence shows that the toggle took precedence.
    EXPECT_EQ(manager().selectedItems(), positions(ids, {3, 5, 6}));
    list().handleRowClick(5, Qt::ControlModifier);
    EXPECT_EQ(manager().selectedItems(), positions(ids, {3, 6}));
    // Toggling a row off still moves the anchor to it, so the anchor can be a row that is not
    // selected.
    EXPECT_EQ(list().anchor(), 5);

    // A range replaces the selection and keeps the anchor.
    list().handleRowClick(2, Qt::ShiftModifier);
    // The range runs upwards from anchor 5 to row 2 and takes in the anchor itself, which was
    // unselected. Row 6 is dropped.
    EXPECT_EQ(manager().selectedItems(), positions(ids, {2, 3, 4, 5}));
    list().handleRowClick(7, Qt::ShiftModifier);
    // Measured from anchor 5 again, not from the row clicked last; from row 2 it would have been 2
    // to 7.
    EXPECT_EQ(manager().selectedItems(), positions(ids, {5, 6, 7}));
    EXPECT_EQ(list().anchor(), 5);

    // A plain click selects only that row and makes it the anchor.
    list().handleRowClick(8, none);
    EXPECT_EQ(manager().selectedItems(), positions(ids, {8}));
    EXPECT_EQ(list().anchor(), 8);
}

TEST_F(TaskListTest, RangeSkipsPositionsBeyondTheList) {
    const QList<QUuid> ids = addTen();
    list().handleRowClick(9, Qt::NoModifier);
    // The list shrinks to four tasks under a filter; the anchor stays at position 9.
    SearchFilters filters;
    // Both filters fit all ten tasks, so the list gets shorter through the removals below and not
    // through the filter.
    filters.fileName = QStringLiteral("task");
    filters.url = QStringLiteral("/task");
    manager().setSearchFilters(filters);
    // Removes the tasks at positions 4 to 9. The ids were collected beforehand, so the shifting
    // positions do not matter.
    for (int i = 4; i < 10; ++i)
        manager().itemsModel()->remove(ids[i]);
    ASSERT_EQ(m_screen->filterModel()->rowCount(), 4);
    list().handleRowClick(1, Qt::ShiftModifier);
    // From anchor 9 to row 1 the range would be 1 to 9, but rows end at 3. Positions without a
    // task have to be skipped, not looked up.
    EXPECT_EQ(manager().selectedItems(), positions(ids, {1, 2, 3}));
}

TEST_F(TaskListTest, ClickOnARowSelectsItAndClickOnAButtonActs) {
    addTask(QStringLiteral("b"), DownloadState::paused);
    // Added last and therefore at row 0. The variable is a copy taken now, so the buttons expected
    // below are those of a downloading task even if a click changes the task's state.
    const DownloadItem top = addTask(QStringLiteral("a"), DownloadState::downloading, 0.5);
    // Forces the layout now; the view may otherwise put it off, and the row's rectangle would not
    // be valid yet.
    list().doItemsLayout();
    const QRect row = list().visualRect(m_screen->filterModel()->index(0, 0));
    ASSERT_TRUE(row.isValid());

    // A point 200 pixels in from the left, at half height, lies on the row but away from its
    // buttons.
    QTest::mouseClick(list().viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(row.left() + 200, row.center().y()));
    EXPECT_EQ(manager().selectedItems(), QSet<QUuid>{top.id});

    QSignalSpy actions(&list(), &TaskListView::actionRequested);
    const QList<RowAction> buttons = TaskRowDelegate::buttons(top);
    for (int i = 0; i < buttons.size(); ++i) {
        // The view has no button widgets: the delegate works out each button's rectangle from the
        // row, the index and the number of buttons, and the same rectangles must serve for the
        // clicks.
        const QRect button = TaskRowDelegate::buttonRect(row, i, static_cast<int>(buttons.size()));
        QTest::mouseClick(list().viewport(), Qt::LeftButton, Qt::NoModifier, button.center());
    }
    // Each click must give exactly one signal. A wrong count stops the test here, before the loop
    // indexes the recorded signals.
    ASSERT_EQ(actions.count(), buttons.size());
    for (int i = 0; i < buttons.size(); ++i) {
        EXPECT_EQ(actions[i][0].value<RowAction>(), buttons[i]);
        EXPECT_EQ(actions[i][1].value<QUuid>(), top.id);
    }
    // Button clicks leave the selection alone.
    EXPECT_EQ(manager().selectedItems(), QSet<QUuid>{top.id});
}

TEST_F(TaskListTest, RowButtonsAndMenuInEveryState) {
    using A = RowAction;
    // An empty optional in the menu parts one group of entries from the next. Play needs a task
    // that is both completed and playable: the waiting row is playable and has no play button. A
    // completed task can be started again by its button, but its menu does not offer that.
    const struct {
        DownloadState state;
        bool playable;
        QList<RowAction> buttons;
        QList<std::optional<RowAction>> menu;
    } cases[] = {
        {DownloadState::downloading, false, {A::details, A::pause, A::reveal, A::remove},
         {A::pause, A::reveal, std::nullopt, A::details, std::nullopt, A::remove}},
        {DownloadState::paused, false, {A::details, A::start, A::reveal, A::remove},
         {A::start, A::reveal, std::nullopt, A::details, std::nullopt, A::remove}},
        {DownloadState::waiting, true, {A::details, A::start, A::reveal, A::remove},
         {A::start, A::reveal, std::nullopt, A::details, std::nullopt, A::remove}},
        {DownloadState::failed, false, {A::details, A::start, A::reveal, A::remove},
         {A::start, A::reveal, std::nullopt, A::details, std::nullopt, A::remove}},
        {DownloadState::completed, true, {A::details, A::play, A::start, A::reveal, A::remove},
         {A::play, A::reveal, std::nullopt, A::details, std::nullopt, A::remove}},
        {DownloadState::completed, false, {A::details, A::start, A::reveal, A::remove},
         {A::reveal, std::nullopt, A::details, std::nullopt, A::remove}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(rawValue(c.state).toStdString() + (c.playable ? " playable" : ""));
        DownloadItem item;
        item.state = c.state;
        // An audio codec is enough to make a task playable; no file or video codec is set.
        if (c.playable)
            item.audioCodec = QStringLiteral("AAC");
        EXPECT_EQ(TaskRowDelegate::buttons(item), c.buttons);
        EXPECT_EQ(TaskRowDelegate::contextMenu(item), c.menu);
    }
    // The start action has the download text as its tooltip, in whichever state it is shown.
    const struct {
        RowAction action;
        const char *tooltip;
    } tooltips[] = {{A::details, "btn.viewDetails"}, {A::play, "btn.play"},           {A::start, "btn.download"},
                    {A::pause, "btn.pause"},         {A::reveal, "btn.showInFinder"}, {A::remove, "btn.delete"}};
    for (const auto &t : tooltips)
        EXPECT_EQ(TaskRowDelegate::tooltip(t.action), L(QString::fromLatin1(t.tooltip)));
}

TEST_F(TaskListTest, StatusLineTexts) {
    DownloadItem item;
    item.state = DownloadState::downloading;
    // With no total size known there is nothing to show but a dash.
    EXPECT_EQ(TaskRowDelegate::sizeText(item), QStringLiteral("-"));
    // Sizes count 1,048,576 bytes to the MB: 10,485,760 is exactly 10.0, and the 1,572,864 bytes
    // set next are 1.5.
    item.totalBytes = 10'485'760;
    EXPECT_EQ(TaskRowDelegate::sizeText(item), QStringLiteral("10.0 MB"));
    item.downloadedBytes = 1572864;
    EXPECT_EQ(TaskRowDelegate::sizeText(item), QStringLiteral("1.5 MB / 10.0 MB"));
    item.state = DownloadState::completed;
    // Once completed, the amount downloaded is left out, although it is still stored and here even
    // differs from the total.
    EXPECT_EQ(TaskRowDelegate::sizeText(item), QStringLiteral("10.0 MB"));

    // Each word of a site name gets a capital first letter and small letters after it, whatever
    // the stored case. A known client id is shown in capitals, and an unknown one stays as stored.
    item.siteName = QStringLiteral("youTUBE music");
    item.videoClientId = QStringLiteral("android_vr");
    item.audioClientId = QStringLiteral("unknown_client");
    const auto badges = TaskRowDelegate::badges(item);
    // Format, quality and codecs are unset and leave no empty badges behind.
    ASSERT_EQ(badges.size(), 3);
    EXPECT_EQ(badges[0].text, QStringLiteral("Youtube Music"));
    EXPECT_EQ(badges[1].text, QStringLiteral("ANDROID_VR"));
    EXPECT_EQ(badges[2].text, QStringLiteral("unknown_client"));
}

// A quality tag that is one of the system's own texts follows the interface language at once; a
// page's own quality stays as stored.
TEST_F(TaskListTest, QualityTagsOfTheSystemFollowTheLanguage) {
    // Empty expected texts mean that only the lookup by key is compared. The "Audio" case has no
    // key: it looks like a system text but must not be translated.
    const struct {
        const char *label;
        std::optional<QString> key;
        QString english;
        QString chinese;
    } cases[] = {{"Direct", QStringLiteral("directHTTP.qualityDirect"), QString(), QString()},
                 {"Video", QStringLiteral("preview.qualityVideo"), QStringLiteral("Video"), QString::fromUtf8("视频")},
                 {"1080p", std::nullopt, QStringLiteral("1080p"), QStringLiteral("1080p")},
                 {"Audio", std::nullopt, QStringLiteral("Audio"), QStringLiteral("Audio")}};
    for (const auto &c : cases) {
        DownloadItem item;
        item.qualityLabel = QString::fromLatin1(c.label);
        item.qualityLabelKey = c.key;
        QStringList shown;
        for (const char *language : {"en", "zh-Hans"}) {
            // Lives to the end of the loop body, so the badge and the L call it is compared with
            // read the same language. The badges are built anew under each language from the same
            // item.
            test::ScopedInterfaceLanguage scoped(QString::fromLatin1(language));
            const auto badges = TaskRowDelegate::badges(item);
            ASSERT_EQ(badges.size(), 1) << c.label;
            shown.append(badges.first().text);
            EXPECT_EQ(badges.first().text, c.key ? L(*c.key) : item.qualityLabel.value()) << c.label << " " << language;
        }
        if (!c.english.isEmpty()) {
            EXPECT_EQ(shown, (QStringList{c.english, c.chinese})) << c.label;
        }
        // The two languages must give different texts exactly when the item has a key, which also
        // catches a key with a missing translation.
        EXPECT_EQ(shown[0] != shown[1], c.key.has_value()) << c.label;
    }
}

// A downloading task with every badge, its duration and its speed: more than a narrow row holds.
DownloadItem busyTask() {
    DownloadItem item;
    item.fileName = QStringLiteral("Mountain timelapse 4K.webm");
    item.url = QStringLiteral("https://media.example/watch?v=timelapse");
    // Chosen for round texts with 1,048,576 bytes to the MB: the total shows as 248.6 MB, the
    // 104,000,000 bytes downloaded as 99.2 MB, and the rate of 3,355,443 as 3.2 MB/s.
    item.totalBytes = 260'676'198;
    item.state = DownloadState::downloading;
    item.progress = 0.42;
    item.downloadedBytes = 104'000'000;
    item.activity = RowActivity::transfer;
    item.bytesPerSecond = 3'355'443;
    // Site, format, quality, video codec, client and audio codec are all set, one badge each. The
    // tests below count on these six, so leaving one out shifts the positions they use.
    item.siteName = QStringLiteral("youtube");
    item.videoFormat = QStringLiteral("mp4");
    item.qualityLabel = QStringLiteral("1080p");
    item.videoCodec = QStringLiteral("H.264");
    item.videoClientId = QStringLiteral("android_vr");
    item.audioCodec = QStringLiteral("AAC");
    item.durationSeconds = 3725;
    return item;
}

// Reduces the laid-out line to its texts from left to right, so a test can see what was kept at a
// given width without dealing with positions.
QStringList statusTexts(const DownloadItem &item, int width) {
    QStringList texts;
    for (const auto &element : TaskRowDelegate::statusLine(item, width))
        texts.append(element.text);
    return texts;
}

// What a downloading row does stands after its state in the interface language of the moment:
// the rate of its transfer, or the step under way; an idle row and a row waiting to retry say
// nothing more.
TEST_F(TaskListTest, TheActivityFollowsTheLanguage) {
    // A null text means that nothing may follow the state. The transfer rate reads the same in
    // both languages.
    const struct {
        RowActivity activity;
        const char *english;
        const char *chinese;
    } cases[] = {
        {RowActivity::none, nullptr, nullptr},
        {RowActivity::transfer, "1.2 MB/s", "1.2 MB/s"},
        {RowActivity::refreshingLink, "Refreshing the link...", "正在刷新链接..."},
        {RowActivity::merging, "Merging video and audio...", "正在合并视频和音频…"},
        {RowActivity::postProcessing, "Post-processing...", "正在后处理…"},
        {RowActivity::subtitleProcessing, "Processing subtitles...", "正在处理字幕…"},
    };
    for (const auto &c : cases) {
        DownloadItem item;
        item.state = DownloadState::downloading;
        item.activity = c.activity;
        // Set for each case, so that a row which is merging or processing must name its step and
        // not show this rate, 1.2 MB/s.
        item.bytesPerSecond = 1'258'291;
        for (const bool chinese : {false, true}) {
            SCOPED_TRACE(int(c.activity) * 10 + int(chinese));
            test::ScopedInterfaceLanguage scoped(chinese ? QStringLiteral("zh-Hans") : QStringLiteral("en"));
            const char *expected = chinese ? c.chinese : c.english;
            // The line is given far more room than it needs, so nothing is missing for want of
            // width.
            const QStringList line = statusTexts(item, 100'000);
            ASSERT_FALSE(line.isEmpty());
            if (!expected) {
                EXPECT_EQ(TaskRowDelegate::activityText(item), std::nullopt);
                EXPECT_EQ(line.last(), TaskRowDelegate::stateText(item.state));
                continue;
            }
            EXPECT_EQ(TaskRowDelegate::activityText(item), QString::fromUtf8(expected));
            EXPECT_EQ(line.mid(line.size() - 2),
                      (QStringList{TaskRowDelegate::stateText(item.state), QString::fromUtf8(expected)}));
            // With a retry set, the same item must no longer show its activity, though the
            // activity itself is unchanged.
            item.retry = TaskRetry{1, 3, {QStringLiteral("retry.httpStatus"), {QStringLiteral("503")}}, 0};
            EXPECT_FALSE(statusTexts(item, 100'000).contains(QString::fromUtf8(expected)));
            // The item is shared by both passes of the language loop; a retry left in place would
            // hide the activity in the Chinese pass.
            item.retry.reset();
        }
    }
}

// However narrow the line, the state and the speed stay whole; the badges give way first (the
// last one first), then the duration, the date and the size. The line never overflows.
TEST_F(TaskListTest, TheStatusLineKeepsStateAndSpeedWhole) {
    const DownloadItem item = busyTask();
    const QString state = TaskRowDelegate::stateText(item.state);
    const QString speed = QStringLiteral("3.2 MB/s");
    const QStringList full = statusTexts(item, 100'000);
    // The positions used below rest on this count: 0 to 5 are the badges, 6 the duration, 7 the
    // date, 8 the size, 9 the state and 10 the speed.
    ASSERT_EQ(full.size(), 11);  // six badges, duration, date, size, state, speed
    ASSERT_EQ(full.mid(8), (QStringList{QStringLiteral("99.2 MB / 248.6 MB"), state, speed}));
    // The space from the left edge of the state to the right edge of the speed, taken from the
    // uncut line. It is the narrowest width at which both still have to appear whole.
    const int tailWidth = [&] {
        const auto line = TaskRowDelegate::statusLine(item, 100'000);
        return line.last().x + line.last().width - line[9].x;
    }();
    // Left out one after the other as the line narrows.
    const QList<int> leaveOrder = {5, 4, 3, 2, 1, 0, 6, 7, 8};
    // Steps of 7 pixels pass through many widths without laying out the line at each one.
    for (int width = 1200; width >= tailWidth; width -= 7) {
        SCOPED_TRACE(width);
        const auto line = TaskRowDelegate::statusLine(item, width);
        ASSERT_FALSE(line.isEmpty());
        // The right edge of the last element may pass the width by at most 4 pixels.
        EXPECT_LE(line.last().x + line.last().width - 4, width);
        const QStringList shown = statusTexts(item, width);
        ASSERT_GE(shown.size(), 2);
        EXPECT_EQ(shown.mid(shown.size() - 2), (QStringList{state, speed}));
        // The number of missing texts decides which ones must be missing. With two gone they have
        // to be positions 5 and 4, so a line that dropped the date before a badge fails.
        const qsizetype leftOut = full.size() - shown.size();
        QStringList expected = full;
        QList<int> gone = leaveOrder.mid(0, leftOut);
        // Removing from the back keeps the remaining positions valid. With seven gone, position 6
        // is taken out first; removing 5 before it would shift the duration to 5 and take out the
        // wrong text.
        std::sort(gone.begin(), gone.end(), std::greater<>());
        for (int position : gone)
            expected.removeAt(position);
        EXPECT_EQ(shown, expected);
    }
    // Narrower than the state and speed themselves: the state is cut short, the speed goes.
    const QStringList cramped = statusTexts(item, tailWidth / 3);
    ASSERT_EQ(cramped.size(), 1);
    // The cut is marked by the single ellipsis character, U+2026, and not by three dots.
    EXPECT_TRUE(cramped.first().endsWith(QChar(0x2026))) << cramped.first().toStdString();
}

// A downloading task that waits to try its transfer again says so, which retry of how many and
// why, in the place of its state and speed, in either language; narrow lines keep it too. Once
// the task no longer downloads, its row says its state again.
TEST_F(TaskListTest, ARetryingRowSaysSoAndWhyInEitherLanguage) {
    DownloadItem item = busyTask();
    // With a rate of zero, a row that still showed its speed would say "0 KB/s", which is what the
    // check below looks for.
    item.bytesPerSecond = 0;
    // The reason is kept as a localization key with its arguments, not as a finished text, so it
    // can be shown in either language.
    item.retry = TaskRetry{3, 10, {QStringLiteral("retry.httpStatus"), {QStringLiteral("404")}}, 0};
    const struct {
        const char *language;
        QString expected;
    } cases[] = {
        {"en", QStringLiteral("Retrying 3 of 10: HTTP 404")},
        {"zh-Hans", QString::fromUtf8("正在重试（3/10）：HTTP 404")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        test::ScopedInterfaceLanguage scoped(QString::fromLatin1(c.language));
        EXPECT_EQ(TaskRowDelegate::retryText(item), c.expected);
        const QStringList whole = statusTexts(item, 100'000);
        ASSERT_FALSE(whole.isEmpty());
        EXPECT_EQ(whole.last(), c.expected);
        EXPECT_FALSE(whole.contains(TaskRowDelegate::stateText(item.state)));
        EXPECT_FALSE(whole.contains(QStringLiteral("0 KB/s")));
        // Just enough room for the retry text in the font it is measured with, plus 8 pixels. The
        // badges, duration, date and size must all give way, and the text must not be cut.
        const int width = QFontMetrics(UiStyle::font(12, QFont::Medium)).horizontalAdvance(c.expected) + 8;
        EXPECT_EQ(statusTexts(item, width), QStringList{c.expected});
    }
    // The retry stays set on the item throughout. The state alone decides whether it is shown, so
    // a retry left over on a paused or failed task does no harm.
    for (const DownloadState state : {DownloadState::paused, DownloadState::failed, DownloadState::waiting}) {
        item.state = state;
        EXPECT_FALSE(TaskRowDelegate::retryText(item).has_value());
        EXPECT_TRUE(statusTexts(item, 100'000).contains(TaskRowDelegate::stateText(state)));
    }
}

// With the search panel open the rows are narrower than their whole status line, and the
// state and speed are still there.
TEST_F(TaskListTest, WithTheSearchPanelOpenARowStillShowsStateAndSpeed) {
    // Put straight into the model because the row needs all of its fields filled, not just a name,
    // a state and a progress.
    manager().itemsModel()->insertAtTop(busyTask());
    m_screen->setSearchPanelShown(true);
    // The panel may need time to reach its full width; measuring earlier would find a list that is
    // still wider than it will be.
    ASSERT_TRUE(waitUntil([&] { return m_screen->searchPanel()->width() == SearchFilterPanel::kWidth; }));
    // Lets pending layout work run, so the viewport has its narrowed width when it is read.
    QCoreApplication::processEvents();
    const DownloadItem &item = *list().itemAt(0);
    // The rows span the list's width.
    const int width = TaskRowDelegate::textWidth(QRect(0, 0, list().viewport()->width(), TaskRowDelegate::kRowHeight), item, false);
    const auto whole = TaskRowDelegate::statusLine(item, 100'000);
    // Guards the test itself: if the whole line fitted, finding the state and speed would prove
    // nothing.
    ASSERT_GT(whole.last().x + whole.last().width, width) << "the fixture must not fit";
    const QStringList shown = statusTexts(item, width);
    EXPECT_TRUE(shown.contains(TaskRowDelegate::stateText(item.state))) << shown.join(u'|').toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("3.2 MB/s"))) << shown.join(u'|').toStdString();
}

TEST_F(TaskListTest, ThumbnailComesFromTheCachedFile) {
    QImage image(160, 90, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    const QString first = m_services.path(QStringLiteral("first.png"));
    const QString second = m_services.path(QStringLiteral("second.png"));
    ASSERT_TRUE(image.save(first));
    image.fill(Qt::darkRed);
    ASSERT_TRUE(image.save(second));

    TaskRowDelegate &delegate = list().rowDelegate();
    DownloadItem item;
    // No path means no image, and a null pixmap tells the caller so.
    EXPECT_TRUE(delegate.thumbnail(item).isNull());
    item.thumbnailPath = first;
    const QPixmap shown = delegate.thumbnail(item);
    ASSERT_FALSE(shown.isNull());
    // PNG keeps colours exactly, so a single pixel is enough to tell which file was loaded.
    EXPECT_EQ(shown.toImage().pixelColor(10, 10), QColor(Qt::darkCyan));
    // A new path that does not decode keeps the image shown; one that does replaces it.
    item.thumbnailPath = m_services.path(QStringLiteral("missing.png"));
    // Works because first.png was shown for this item before: the delegate still has that image
    // and keeps it when the new path cannot be loaded, so the row does not go blank.
    EXPECT_EQ(delegate.thumbnail(item).toImage().pixelColor(10, 10), QColor(Qt::darkCyan));
    item.thumbnailPath = second;
    EXPECT_EQ(delegate.thumbnail(item).toImage().pixelColor(10, 10), QColor(Qt::darkRed));
}

TEST_F(TaskListTest, EmptyStateWhenNothingMatches) {
    // The same widget serves two situations: no tasks at all, as here, and tasks that are all
    // hidden by a filter, as at the end.
    EXPECT_EQ(m_screen->emptyState()->isVisible(), true);
    addTask(QStringLiteral("one"), DownloadState::waiting);
    EXPECT_FALSE(m_screen->emptyState()->isVisible());
    EXPECT_TRUE(list().isVisible());
    SearchFilters filters;
    filters.title = QStringLiteral("no such title");
    manager().setSearchFilters(filters);
    EXPECT_TRUE(m_screen->emptyState()->isVisible());
}

TEST_F(TaskListTest, DeletePromptForOneTaskAndForAll) {
    const DownloadItem first = addTask(QStringLiteral("one"), DownloadState::completed, 1.0);
    const DownloadItem second = addTask(QStringLiteral("two"), DownloadState::paused);
    // Asking to remove starts nothing but a question: the manager remembers which removal is
    // pending, and the screen opens the sheet for it.
    m_screen->performRowAction(RowAction::remove, first.id);
    ASSERT_TRUE(manager().operations().deleteFilesQuestion().has_value());
    EXPECT_EQ(manager().operations().pendingRemovalAction(), PendingRemovalAction{first.id});
    SheetDialog *sheet = m_screen->deleteSheet();
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    // One prompt widget serves all three questions of this test and changes its texts, so the
    // sheet and prompt pointers are kept throughout.
    auto *prompt = qobject_cast<DeleteFilesPrompt *>(sheet->content());
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->titleLabel()->text(), L(QStringLiteral("delete.promptTitle")));
    EXPECT_EQ(prompt->messageLabel()->text(), L(QStringLiteral("delete.promptMessage")));
    // The switch is the settings' own, at the right end of its row.
    const ToggleSwitch *toggle = prompt->deleteFilesSwitch();
    // Compares the switch's right edge, in the prompt's coordinates, with the prompt's width less
    // a margin of 24.
    EXPECT_EQ(toggle->mapTo(prompt, QPoint(toggle->width(), 0)).x(), prompt->width() - 24);

    // Cancel removes nothing, forgets the removal and closes.
    QTest::mouseClick(prompt->cancelButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().operations().deleteFilesQuestion().has_value());
    EXPECT_EQ(manager().operations().pendingRemovalAction(), std::nullopt);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(manager().items().size(), 2);

    // Remove all: the all-tasks texts with the count; the switch stores the setting at once.
    QTest::mouseClick(m_screen->toolbar()->removeAllButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    // The ids are in list order, newest on top, hence the second task first.
    EXPECT_EQ(manager().operations().pendingRemovalAction(), PendingRemovalAction::all({second.id, first.id}));
    EXPECT_EQ(prompt->titleLabel()->text(), L(QStringLiteral("delete.promptAllTitle")));
    EXPECT_EQ(prompt->messageLabel()->text(), L(QStringLiteral("delete.promptAllMessage")).arg(2));
    EXPECT_FALSE(prompt->deleteFilesSwitch()->isChecked());
    // The click stores the setting before either removal is chosen. Removing the tasks alone
    // afterwards must not turn it off again.
    prompt->deleteFilesSwitch()->click();
    EXPECT_TRUE(manager().settings().deleteFilesOnRemove());
    QTest::mouseClick(prompt->taskOnlyButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().operations().deleteFilesQuestion().has_value());
    EXPECT_EQ(manager().operations().pendingRemovalAction(), std::nullopt);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(manager().settings().deleteFilesOnRemove());

    // From now on removals still ask, say that the files go, and Return takes them along.
    ASSERT_TRUE(manager().items().isEmpty());
    const DownloadItem third = addTask(QStringLiteral("three"), DownloadState::paused);
    m_screen->performRowAction(RowAction::remove, third.id);
    ASSERT_TRUE(manager().operations().deleteFilesQuestion().has_value());
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    EXPECT_EQ(prompt->titleLabel()->text(), L(QStringLiteral("delete.promptFilesTitle")));
    // The focus proxy receives the keyboard focus meant for the prompt, so this decides which
    // button Return presses: with the setting on, the one that deletes the files as well.
    EXPECT_EQ(prompt->focusProxy(), prompt->taskAndFilesButton());
    QTest::mouseClick(prompt->cancelButton(), Qt::LeftButton);
    // Cancelling still keeps the task when the setting is on.
    EXPECT_EQ(manager().items().size(), 1);
}

TEST_F(TaskListTest, DeletePromptClosedWithEscapeClearsTheFlag) {
    const DownloadItem item = addTask(QStringLiteral("one"), DownloadState::failed);
    // Asked through the manager and not through the screen's row action: the sheet has to open
    // because a question is pending, whoever raised it.
    manager().operations().removeItem(item.id);
    SheetDialog *sheet = m_screen->deleteSheet();
    ASSERT_TRUE(waitUntil([&] { return sheet->isVisible(); }));
    // Escape closes the sheet without a button of the prompt. If the question stayed pending, the
    // manager would go on waiting for an answer that no visible window could give.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(manager().operations().deleteFilesQuestion().has_value());
}

// Makes an import of ten entries whose counts agree. For 3 pending and 2 failed, 5 were enqueued
// and 7 completed, since a failed entry counts as completed. Pending and failures together must
// not exceed ten, or the enqueued count goes negative.
SiteCollectionImportProgress importProgress(int pending, int failures) {
    SiteCollectionImportProgress progress;
    progress.sourcePageURL = QStringLiteral("https://media.example/list");
    progress.totalSelectedCount = 10;
    progress.importableCount = 10;
    progress.enqueuedCount = 10 - pending - failures;
    progress.completedCount = progress.enqueuedCount + failures;
    for (int i = 0; i < pending; ++i)
        progress.pendingItems.append({QStringLiteral("p%1").arg(i), QStringLiteral("P"), QStringLiteral("https://media.example/p"), {}, true});
    for (int i = 0; i < failures; ++i)
        progress.failures.append({{QStringLiteral("f%1").arg(i), QStringLiteral("F"), QStringLiteral("https://media.example/f"), {}, true},
                                  QStringLiteral("gone")});
    return progress;
}

TEST_F(TaskListTest, ImportBannerModes) {
    // An import as a previous session left it: stored, then restored by the manager.
    const auto showImport = [this](const std::optional<SiteCollectionImportProgress> &stored) {
        storeCollectionImportProgress(*m_services.services().settings, stored);
        manager().parseFlow().restoreCollectionImportProgressIfNeeded();
    };
    CollectionImportBanner *banner = m_screen->banner();
    EXPECT_FALSE(banner->isVisible());
    // All ten entries are enqueued and none is pending or failed, so there is nothing to offer.
    showImport(importProgress(0, 0));
    EXPECT_FALSE(banner->isVisible());

    auto progress = importProgress(3, 2);
    showImport(progress);
    ASSERT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->headingLabel()->text(), L(QStringLiteral("collection.previewTitle")));
    // The numbers are enqueued, selected, pending and failed: 5, 10, 3 and 2.
    EXPECT_EQ(banner->summaryLabel()->text(), L(QStringLiteral("collection.resumePendingBanner")).arg(5).arg(10).arg(3).arg(2));
    // Pending entries come before failed ones: while some are left the banner offers to resume,
    // and retry appears once nothing is pending.
    EXPECT_TRUE(banner->resumeButton()->isVisible());
    EXPECT_FALSE(banner->retryButton()->isVisible());

    progress = importProgress(0, 2);
    progress.title = QStringLiteral("My list");
    showImport(progress);
    EXPECT_EQ(banner->headingLabel()->text(), QStringLiteral("My list"));
    EXPECT_EQ(banner->summaryLabel()->text(), L(QStringLiteral("collection.retryFailedBanner")).arg(8).arg(10).arg(2));
    EXPECT_FALSE(banner->resumeButton()->isVisible());
    EXPECT_TRUE(banner->retryButton()->isVisible());
    // Why they failed, entry by entry.
    const QString line = L(QStringLiteral("collection.failureLine")).arg(QStringLiteral("F"), QStringLiteral("gone"));
    EXPECT_EQ(banner->failuresLabel()->text(), line + QLatin1Char('\n') + line);
    // At most three failures are listed one by one; of five, the last line counts the other two.
    EXPECT_EQ(CollectionImportBanner::failuresText(importProgress(0, 5)),
              QStringList({line, line, line, L(QStringLiteral("collection.moreFailures")).arg(2)}).join(QLatin1Char('\n')));

    // Retry: the failed entries become a fresh import that is pending.
    manager().parseFlow().setParseError(ParseNotice{ParseNotice::Code::collectionImportPartial, {}, {"1", "3", "0", "2"}, {}});
    QTest::mouseClick(banner->retryButton(), Qt::LeftButton);
    // Read right after the click, before the event loop runs again, so the new import still has
    // both entries pending and none enqueued.
    const auto &fresh = manager().parseFlow().collectionImportProgress();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->pendingItems.size(), 2);
    EXPECT_EQ(fresh->enqueuedCount, 0);
    EXPECT_TRUE(fresh->failures.isEmpty());
    EXPECT_EQ(manager().parseFlow().parseError(), std::nullopt);
    EXPECT_TRUE(banner->resumeButton()->isVisible());

    // An import with nothing left to do or retry needs no banner (once the retried pass is over).
    ASSERT_TRUE(waitUntil([&] { return !manager().parseFlow().isCollectionImportRunning(); }));
    showImport(importProgress(0, 0));
    EXPECT_FALSE(banner->isVisible());

    // The user dismisses an import, unfinished or failed: it goes, also from the store.
    for (const auto &left : {importProgress(3, 0), importProgress(0, 2)}) {
        showImport(left);
        ASSERT_TRUE(banner->isVisible());
        QTest::mouseClick(banner->dismissButton(), Qt::LeftButton);
        EXPECT_FALSE(banner->isVisible());
        EXPECT_EQ(manager().parseFlow().collectionImportProgress(), std::nullopt);
        // A record left in the store would bring the dismissed import back the next time it is
        // restored.
        EXPECT_EQ(loadCollectionImportProgress(*m_services.services().settings), std::nullopt);
    }
}

// While an import step runs, resume must not start a second pass over the same pending
// entries.
TEST_F(TaskListTest, ResumeIsDisabledWhileAnImportRuns) {
    // A banner of its own, apart from the screen's, so the running flag can be set directly
    // without a real import.
    CollectionImportBanner banner;
    const auto progress = importProgress(3, 0);
    banner.setProgress(progress, true);
    // The banner itself is not shown, so isVisible would be false for its children; isVisibleTo
    // asks whether the button would appear along with the banner.
    ASSERT_TRUE(banner.resumeButton()->isVisibleTo(&banner));
    EXPECT_FALSE(banner.resumeButton()->isEnabled());
    QSignalSpy resumes(&banner, &CollectionImportBanner::resumeRequested);
    // A disabled button ignores the click, so no signal may be counted; the same click counts once
    // the flag is off.
    QTest::mouseClick(banner.resumeButton(), Qt::LeftButton);
    EXPECT_EQ(resumes.count(), 0);

    banner.setProgress(progress, false);
    EXPECT_TRUE(banner.resumeButton()->isEnabled());
    QTest::mouseClick(banner.resumeButton(), Qt::LeftButton);
    EXPECT_EQ(resumes.count(), 1);
}

TEST_F(TaskListTest, FilterPanel) {
    DownloadItem withSite;
    // The three tasks differ in what they lack: this one has a site but no title, the next a title
    // but no site, and the third gets neither from this test.
    withSite.fileName = QStringLiteral("clip one");
    withSite.url = QStringLiteral("https://media.example/1");
    withSite.siteName = QStringLiteral("youtube");
    manager().itemsModel()->insertAtTop(withSite);
    DownloadItem spaced;
    spaced.fileName = QStringLiteral("nospace");
    spaced.url = QStringLiteral("https://media.example/2");
    spaced.title = QStringLiteral("two words");
    manager().itemsModel()->insertAtTop(spaced);
    addTask(QStringLiteral("plain"), DownloadState::waiting);

    SearchFilterPanel *panel = m_screen->searchPanel();
    EXPECT_FALSE(panel->isVisible());
    m_screen->setSearchPanelShown(true);
    // Waits for the full width as well, since the fields are typed into next.
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible() && panel->width() == SearchFilterPanel::kWidth; }));
    EXPECT_FALSE(panel->countLabel()->isVisible());

    // A site typed in capitals matches any case; a task without a site is hidden.
    QTest::keyClicks(panel->fields()[4], QStringLiteral("YOU"));
    // The filter keeps the text as typed; the difference in case is ignored when tasks are
    // matched, not when the filter is stored.
    EXPECT_EQ(manager().searchFilters().site, QStringLiteral("YOU"));
    EXPECT_EQ(m_screen->filterModel()->rowCount(), 1);
    EXPECT_TRUE(panel->countLabel()->isVisible());
    EXPECT_EQ(panel->countLabel()->text(), L(QStringLiteral("search.resultCount")).arg(1));

    // Clear keeps the panel open and shows every task.
    QTest::mouseClick(panel->clearButton(), Qt::LeftButton);
    EXPECT_FALSE(manager().searchFilters().isActive());
    EXPECT_EQ(panel->fields()[4]->text(), QString());
    EXPECT_EQ(m_screen->filterModel()->rowCount(), 3);
    EXPECT_FALSE(panel->countLabel()->isVisible());
    EXPECT_TRUE(m_screen->isSearchPanelShown());

    // A single space is a filter: only a title with a space remains.
    QTest::keyClicks(panel->fields()[1], QStringLiteral(" "));
    // The file name "clip one" has a space too, but that task has no title. One row left shows
    // that the title filter does not look at the file name and that the space is not trimmed away.
    EXPECT_EQ(m_screen->filterModel()->rowCount(), 1);
    EXPECT_EQ(m_screen->filterModel()->itemAt(0)->id, spaced.id);

    // Search hides the panel and keeps the filter.
    QTest::mouseClick(panel->searchButton(), Qt::LeftButton);
    EXPECT_FALSE(m_screen->isSearchPanelShown());
    ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); }));
    EXPECT_EQ(m_screen->filterModel()->rowCount(), 1);
}

TEST_F(TaskListTest, FilterMatchingRules) {
    DownloadItem item;
    item.url = QStringLiteral("https://Media.example/x");
    item.fileName = QStringLiteral("File.mp4");
    item.author = QStringLiteral("Someone");
    SearchFilters filters;
    // An empty filter places no condition, so a task with any field missing matches.
    EXPECT_TRUE(TaskFilterModel::matches(filters, item));
    filters.url = QStringLiteral("media.EXAMPLE");
    filters.fileName = QStringLiteral("file");
    EXPECT_TRUE(TaskFilterModel::matches(filters, item));
    filters.author = QStringLiteral("nobody");
    EXPECT_FALSE(TaskFilterModel::matches(filters, item));
    // Starts afresh; the author set above would otherwise reject the task whatever the title did.
    filters = SearchFilters{};
    // The task has no title, and a missing field fails a filter that is set on it. The "x" at the
    // end of the address does not help, as each filter looks at its own field.
    filters.title = QStringLiteral("x");
    EXPECT_FALSE(TaskFilterModel::matches(filters, item));
}

} // namespace
} // namespace tarvio::ui
