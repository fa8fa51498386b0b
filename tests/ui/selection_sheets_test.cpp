// The direct-file, collection and torrent file sheets on their own: the name the file sheet
// starts with, its information rows, its buttons and keys; the collection sheet's counts, marks
// and list bounds; the torrent sheet's three views, its ticks and the answer each button gives.
#include "ui/sheets/collection_preview_sheet.h"
#include "ui/sheets/collection_entry_model.h"
#include "ui/sheets/http_file_preview_sheet.h"
#include "ui/sheets/torrent_file_selection_sheet.h"
#include "ui/sheets/torrent_file_tree_model.h"

#include "interface_language.h"
#include "manager/intake/parse_flow.h"
#include "storage/download_item.h"
#include "storage/localization.h"
#include "support/torrent_file_info.h"
#include "support/wait.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/byte_text.h"
#include "ui/download_list_screen.h"
#include "ui/sheets/sheet_dialog.h"
#include "window_fixture.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QListView>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTreeView>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace tarvio::ui {
namespace {

using namespace std::chrono_literals;
using tarvio::test::waitUntil;

// Shows `widget` as the active window with the focus inside it, so its keys reach it.
void activate(QWidget &widget, QWidget *focus = nullptr) {
    widget.show();
    widget.activateWindow();
    // If the window never becomes active, this returns from the helper alone: the focus is not set
    // and the calling test carries on with the failure recorded.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&widget));
    if (focus)
        focus->setFocus();
    else
        widget.setFocus();
}

// Length, MIME type and range support keep their defaults; a test that depends on them sets them
// itself. The source host matches the one in the URL.
DirectHTTPFileMetadata fileMetadata(const QString &suggested, const QString &extension) {
    DirectHTTPFileMetadata metadata;
    metadata.originalURL = QStringLiteral("https://files.example/") + suggested;
    metadata.finalURL = metadata.originalURL;
    metadata.suggestedFileName = suggested;
    metadata.fileExtension = extension;
    metadata.sourceHost = QStringLiteral("files.example");
    metadata.statusCode = 200;
    return metadata;
}

TEST(HTTPFilePreviewSheetTest, InitialFileName) {
    // Traced for "a:b?.mp4": the extension goes, leaving "a:b?", then the colon and the question
    // mark each become an underscore, giving "a_b_". Where nothing is left, as with an empty name
    // or ".mp4", the name falls back to "download".
    const struct {
        const char *suggested;
        const char *extension;
        const char *expected;
    } cases[] = {
        {"report.final.pdf", "pdf", "report.final"},
        {"archive", "zip", "archive"},
        {"", "bin", "download"},
        {"a:b?.mp4", "mp4", "a_b_"},
        // The last extension goes whatever the probe called the type.
        {"data.tar.gz", "gz", "data.tar"},
        {"Movie.MP4", "mp4", "Movie"},
        // No extension of its own: every ".<extension>" goes, case-sensitively.
        {".mp4", "mp4", "download"},
        {"setup.exe.exe", "exe", "setup.exe"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(HTTPFilePreviewSheet::initialFileName(
                      fileMetadata(QString::fromUtf8(c.suggested), QString::fromUtf8(c.extension))),
                  QString::fromUtf8(c.expected))
            << c.suggested;
    }
}

TEST(HTTPFilePreviewSheetTest, InformationRows) {
    // The expected words come from the same lookup as the sheet's, so the test does not depend on
    // the interface language in force.
    const QString unknown = L(QStringLiteral("directHTTP.unknownSize"));
    const QString ranges = L(QStringLiteral("directHTTP.rangeSupported"));
    const QString single = L(QStringLiteral("directHTTP.singleConnection"));
    // A missing length and a length of 0 both read as unknown. A missing MIME type falls back to
    // the extension in capitals, while one that is present but empty stays empty. The sizes count
    // in 1024s: 1,572,864 / 1,048,576 = 1.5 MB and 512,000 / 1024 = 500 KB.
    const struct {
        const char *name;
        std::optional<qint64> length;
        std::optional<QString> mimeType;
        bool acceptsRanges;
        QString size;
        QString type;
        QString connection;
    } cases[] = {
        {"no length", std::nullopt, std::nullopt, false, unknown, QStringLiteral("MP4"), single},
        {"zero length", 0, QStringLiteral("video/mp4"), true, unknown, QStringLiteral("video/mp4"), ranges},
        {"megabytes", 1'572'864, QStringLiteral("application/pdf"), true, QStringLiteral("1.5 MB"),
         QStringLiteral("application/pdf"), ranges},
        {"kilobytes", 512'000, QString(), false, QStringLiteral("500 KB"), QString(), single},
    };
    for (const auto &c : cases) {
        DirectHTTPFileMetadata metadata = fileMetadata(QStringLiteral("clip.mp4"), QStringLiteral("mp4"));
        metadata.contentLength = c.length;
        metadata.mimeType = c.mimeType;
        metadata.acceptsRanges = c.acceptsRanges;
        const auto rows = HTTPFilePreviewSheet::infoRows(metadata, QStringLiteral("/home/me/Downloads"));
        // Comparing whole lists checks the order of the rows as well as their values. The first
        // part of a row is the untranslated key; the second is the finished text.
        EXPECT_EQ(rows, (QList<HTTPFilePreviewSheet::InfoRow>{
                            {QStringLiteral("directHTTP.size"), c.size},
                            {QStringLiteral("directHTTP.type"), c.type},
                            {QStringLiteral("directHTTP.source"), QStringLiteral("files.example")},
                            {QStringLiteral("directHTTP.connection"), c.connection},
                            {QStringLiteral("directHTTP.saveTo"), QStringLiteral("/home/me/Downloads")},
                        }))
            << c.name;
    }
}

TEST(HTTPFilePreviewSheetTest, NameFieldButtonsAndKeys) {
    DirectHTTPFileMetadata metadata = fileMetadata(QStringLiteral("report.final.pdf"), QStringLiteral("pdf"));
    // A path of 195 characters whose start and end are easy to recognise, so the checks below can
    // tell that the cut was made in the middle.
    const QString longFolder = QStringLiteral("/home/me/") + QString(40, QLatin1Char('d')) + QLatin1Char('/') +
                               QString(60, QLatin1Char('e')) + QLatin1Char('/') + QString(80, QLatin1Char('f')) +
                               QStringLiteral("/end");
    HTTPFilePreviewSheet sheet(metadata, longFolder);
    activate(sheet, sheet.fileNameField());
    EXPECT_EQ(sheet.fileNameField()->text(), QStringLiteral("report.final"));
    // The extension stands beside the field with its dot and is not part of the editable text; the
    // badge shows the same extension in capitals without it.
    EXPECT_EQ(sheet.extensionLabel()->text(), QStringLiteral(".pdf"));
    EXPECT_EQ(sheet.badge()->text(), QStringLiteral("PDF"));
    // A long destination takes two lines at most, its middle left out, the whole in its tooltip.
    QLabel *destination = sheet.valueLabels().last();
    // One line break means two lines.
    EXPECT_EQ(destination->text().count(QLatin1Char('\n')), 1);
    EXPECT_TRUE(destination->text().startsWith(QStringLiteral("/home/me/")));
    EXPECT_TRUE(destination->text().endsWith(QStringLiteral("/end")));
    EXPECT_TRUE(destination->text().contains(QChar(0x2026)));
    EXPECT_EQ(destination->toolTip(), longFolder);

    QSignalSpy downloads(&sheet, &HTTPFilePreviewSheet::downloadRequested);
    QSignalSpy cancels(&sheet, &HTTPFilePreviewSheet::cancelRequested);
    // Only white space: Download is off, and Return does nothing.
    sheet.fileNameField()->setText(QStringLiteral("  \t "));
    // The disabled button ignores the mouse click, but Return arrives through the field, so the
    // sheet has to refuse blank names on that path too.
    EXPECT_FALSE(sheet.downloadButton()->isEnabled());
    QTest::keyClick(sheet.fileNameField(), Qt::Key_Return);
    QTest::mouseClick(sheet.downloadButton(), Qt::LeftButton);
    EXPECT_EQ(downloads.count(), 0);
    // A word between spaces: handed over exactly as typed, by Return and by the button.
    sheet.fileNameField()->setText(QStringLiteral(" word "));
    EXPECT_TRUE(sheet.downloadButton()->isEnabled());
    QTest::keyClick(sheet.fileNameField(), Qt::Key_Return);
    QTest::mouseClick(sheet.downloadButton(), Qt::LeftButton);
    // One signal from Return and one from the click. This has to stop the test on a mismatch,
    // because the next lines index both entries.
    ASSERT_EQ(downloads.count(), 2);
    EXPECT_EQ(downloads[0][0].toString(), QStringLiteral(" word "));
    EXPECT_EQ(downloads[1][0].toString(), QStringLiteral(" word "));
    EXPECT_EQ(cancels.count(), 0);
    // The sheet only announces what was pressed and stays open, which is why one sheet can serve
    // the whole sequence. Escape and the Cancel button each add one cancel and no download.
    QTest::keyClick(sheet.fileNameField(), Qt::Key_Escape);
    QTest::mouseClick(sheet.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(cancels.count(), 2);
    EXPECT_EQ(downloads.count(), 2);
}

// Supported entries come first: collectionPlan(3, 2) makes Entry 0 to Entry 2 supported and Entry
// 3 and Entry 4 not. There are no warnings, no title and no entries counted as left out unless the
// caller adds them.
SiteCollectionPlan collectionPlan(int supported, int unsupported, bool allowsImport = true) {
    SiteCollectionPlan plan;
    plan.siteKey = QStringLiteral("localsite");
    plan.pageURL = QStringLiteral("https://media.example/list");
    plan.allowsImport = allowsImport;
    for (int i = 0; i < supported + unsupported; ++i) {
        SiteCollectionPlanItem item;
        item.id = QString::number(i);
        item.title = QStringLiteral("Entry %1").arg(i);
        item.url = QStringLiteral("https://media.example/watch/%1").arg(i);
        // A plan that does not allow import has no supported entry at all, whatever number was
        // asked for.
        item.isSupported = i < supported && allowsImport;
        if (item.isSupported)
            item.siteKey = plan.siteKey;
        plan.items.append(item);
    }
    return plan;
}

TEST(CollectionPreviewSheetTest, HeadingCountsMarksAndImport) {
    const QString supportedLabel = L(QStringLiteral("collection.supportedCount"));
    const QString unsupportedLabel = L(QStringLiteral("collection.unsupportedCount"));
    // Import is enabled only in the first case. "import not allowed" asks for three supported
    // entries, but the helper marks them unsupported, so the counts read 0 and 3.
    const struct {
        const char *name;
        SiteCollectionPlan plan;
        std::optional<QString> title;
        int supported;
        int unsupported;
        bool importEnabled;
    } cases[] = {
        {"three of five", collectionPlan(3, 2), QStringLiteral("Evening lectures"), 3, 2, true},
        {"nothing supported", collectionPlan(0, 4), std::nullopt, 0, 4, false},
        {"import not allowed", collectionPlan(3, 0, false), std::nullopt, 0, 3, false},
        {"empty", collectionPlan(0, 0), std::nullopt, 0, 0, false},
    };
    for (const auto &c : cases) {
        // The table is const, so the title is set on a copy.
        SiteCollectionPlan plan = c.plan;
        plan.title = c.title;
        CollectionPreviewSheet sheet(plan);
        // A plan without a title gets the general preview heading.
        EXPECT_EQ(sheet.headingLabel()->text(), c.title.value_or(L(QStringLiteral("collection.previewTitle")))) << c.name;
        EXPECT_EQ(sheet.countsLabel()->text(), QStringLiteral("%1: %2    %3: %4")
                                                   .arg(supportedLabel)
                                                   .arg(c.supported)
                                                   .arg(unsupportedLabel)
                                                   .arg(c.unsupported))
            << c.name;
        // The button carries the number that would be imported, such as "(3)" for three of five,
        // and shows "(0)" when it is disabled.
        EXPECT_EQ(sheet.importButton()->text(),
                  L(QStringLiteral("collection.importSupported")) + QStringLiteral(" (%1)").arg(c.supported))
            << c.name;
        EXPECT_EQ(sheet.importButton()->isEnabled(), c.importEnabled) << c.name;
        const CollectionEntryModel &model = *sheet.entryModel();
        // Checked with an assertion because the loop below reads the model and the plan side by
        // side at the same positions.
        ASSERT_EQ(model.rowCount(), plan.items.size()) << c.name;
        for (int i = 0; i < plan.items.size(); ++i) {
            const QModelIndex index = model.index(i);
            EXPECT_EQ(index.data(CollectionEntryModel::SymbolRole).toString(),
                      plan.items[i].isSupported ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle"))
                << c.name << " " << i;
            EXPECT_EQ(index.data(CollectionEntryModel::SupportedRole).toBool(), plan.items[i].isSupported);
            EXPECT_EQ(index.data(Qt::DisplayRole).toString(), plan.items[i].title);
            EXPECT_EQ(index.data(CollectionEntryModel::UrlRole).toString(), plan.items[i].url);
            // These titles and addresses are short, so what is painted equals the full text; the
            // next test covers an address that has to be cut.
            EXPECT_EQ(sheet.shownTitle(i), plan.items[i].title);
            EXPECT_EQ(sheet.shownUrl(i), plan.items[i].url);
        }
        // The row just past the end must give an empty text and an invalid value rather than read
        // outside the list. In the empty plan that is row 0.
        EXPECT_EQ(sheet.shownUrl(int(plan.items.size())), QString()) << c.name;
        EXPECT_FALSE(model.index(int(plan.items.size()), 0).data().isValid()) << c.name;
        // Without warnings or left-out entries the labels do not exist, so callers have to expect
        // a null pointer here.
        EXPECT_EQ(sheet.warningsLabel(), nullptr) << c.name;
        EXPECT_EQ(sheet.notShownLabel(), nullptr) << c.name;
    }
}

TEST(CollectionPreviewSheetTest, WarningsListBoundsLongAddressesAndButtons) {
    SiteCollectionPlan plan = collectionPlan(1, 0);
    plan.warnings = {QStringLiteral("Only the first 50 entries are shown."), QStringLiteral("Two entries are private.")};
    // 433 characters without a space, far more than two lines hold, so a break and a cut inside
    // the word are both forced.
    plan.items[0].url = QStringLiteral("https://media.example/watch?list=") + QString(400, QLatin1Char('x'));
    CollectionPreviewSheet one(plan);
    one.show();
    ASSERT_NE(one.warningsLabel(), nullptr);
    // One warning to a line, in the plan's order.
    EXPECT_EQ(one.warningsLabel()->text(), plan.warnings.join(QLatin1Char('\n')));
    // One entry: the list is still the least height. Its address is cut after two lines.
    EXPECT_EQ(one.entryList()->height(), CollectionPreviewSheet::kListMinHeight);
    const QString shownUrl = one.shownUrl(0);
    EXPECT_EQ(shownUrl.count(QLatin1Char('\n')), 1);
    EXPECT_TRUE(shownUrl.endsWith(QChar(0x2026)));
    // Where the line break falls depends on the font, so it is taken out before the start is
    // compared. remove() changes the string in place, hence the copy.
    EXPECT_TRUE(QString(shownUrl).remove(QLatin1Char('\n')).startsWith(QStringLiteral("https://media.example/watch?list=xxx")));

    // Many entries: the list stops at its greatest height and scrolls.
    CollectionPreviewSheet many(collectionPlan(40, 20));
    many.show();
    EXPECT_EQ(many.entryList()->height(), CollectionPreviewSheet::kListMaxHeight);
    // A maximum above 0 means that the rows are taller than the viewport, so there is something to
    // scroll.
    EXPECT_GT(many.entryList()->verticalScrollBar()->maximum(), 0);

    // Each press announces once; Esc is Cancel.
    activate(many);
    // Both spies are in place before the first press, so the totals at the end also show that
    // importing raised no cancel and cancelling raised no import.
    QSignalSpy imports(&many, &CollectionPreviewSheet::importRequested);
    QSignalSpy cancels(&many, &CollectionPreviewSheet::cancelRequested);
    QTest::mouseClick(many.importButton(), Qt::LeftButton);
    EXPECT_EQ(imports.count(), 1);
    QTest::mouseClick(many.cancelButton(), Qt::LeftButton);
    QTest::keyClick(&many, Qt::Key_Escape);
    EXPECT_EQ(cancels.count(), 2);
    EXPECT_EQ(imports.count(), 1);
}

// Entries the plan could not keep are counted in both languages, never left out unsaid.
TEST(CollectionPreviewSheetTest, EntriesNotShownAreCounted) {
    SiteCollectionPlan plan = collectionPlan(2, 1);
    plan.notShownCount = 1234;
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("zh-Hans")}) {
        // Declared before the sheet, so the language holds while the sheet is built and until it
        // is destroyed. The expected text below is looked up in the same language.
        const tarvio::ui::test::ScopedInterfaceLanguage use(language);
        const CollectionPreviewSheet sheet(plan);
        ASSERT_NE(sheet.notShownLabel(), nullptr) << language.toStdString();
        EXPECT_EQ(sheet.notShownLabel()->text(), L(QStringLiteral("collection.notShownCount")).arg(1234));
        EXPECT_TRUE(sheet.notShownLabel()->text().contains(QStringLiteral("1234")));
        // Catches a label that shows its lookup key in place of a translation.
        EXPECT_FALSE(sheet.notShownLabel()->text().contains(QStringLiteral("collection.")));
        // The counts still speak of the entries in the list.
        EXPECT_EQ(sheet.countsLabel()->text(), CollectionPreviewSheet::countsLine(plan));
        // The list still has 2 + 1 rows; the 1234 are reported only in their own line.
        EXPECT_EQ(sheet.entryModel()->rowCount(), 3);
    }
    // With nothing left out the line is empty, which goes with the missing label in the earlier
    // test.
    EXPECT_EQ(CollectionPreviewSheet::notShownLine(collectionPlan(2, 1)), QString());
}

// The list under the keyboard: it takes the focus, the arrows and the page keys move the current
// entry and keep it in sight, Ctrl+C copies that entry's URL, and Esc still cancels.
TEST(CollectionPreviewSheetTest, KeyboardMovesThroughTheListAndCopies) {
    // 320 entries, so the rows run from 0 to 319 and End has to travel well beyond one page.
    CollectionPreviewSheet sheet(collectionPlan(300, 20));
    activate(sheet, sheet.entryList());
    QListView *list = sheet.entryList();
    ASSERT_TRUE(list->hasFocus());
    // An entry is current before the first key press, so two presses of Down lead to row 2.
    EXPECT_EQ(list->currentIndex().row(), 0);
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().row(), 2);
    QTest::keyClick(list, Qt::Key_Up);
    EXPECT_EQ(list->currentIndex().row(), 1);
    QTest::keyClick(list, Qt::Key_End);
    EXPECT_EQ(list->currentIndex().row(), 319);
    // Being partly in sight is enough. visualRect() and the viewport's rectangle share the same
    // coordinates, so they can be compared directly.
    EXPECT_TRUE(list->viewport()->rect().intersects(list->visualRect(list->currentIndex())));
    EXPECT_GT(list->verticalScrollBar()->value(), 0);
    // Home first, so that the page is measured from row 0.
    QTest::keyClick(list, Qt::Key_Home);
    QTest::keyClick(list, Qt::Key_PageDown);
    const int afterPage = list->currentIndex().row();
    // The length of a page follows from font and row height, so only its bounds are fixed: more
    // than one row, but short of the last.
    EXPECT_GT(afterPage, 1);
    EXPECT_LT(afterPage, 319);

    // Emptied first, so text left over from before cannot pass for the copied address.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
    // The copied text is compared with the plan's own URL, not with the text painted in the row,
    // which may be shortened.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), sheet.plan().items[afterPage].url);

    QSignalSpy cancels(&sheet, &CollectionPreviewSheet::cancelRequested);
    // The key is sent to the list, not to the sheet, so this also shows that the list does not
    // swallow Escape.
    QTest::keyClick(list, Qt::Key_Escape);
    EXPECT_EQ(cancels.count(), 1);
}

// Half a million entries: the sheet is made without a widget per entry and paints what is in
// sight, from the top and from the far end.
TEST(CollectionPreviewSheetTest, HalfAMillionEntriesCostOnlyTheVisibleRows) {
    // The single unsupported entry is the last one. Its different mark further down proves that
    // the far end really shows its own data.
    SiteCollectionPlan plan = collectionPlan(int(kMaxCollectionEntries) - 1, 1);
    plan.notShownCount = 77;
    CollectionPreviewSheet sheet(plan);
    sheet.show();
    // Lets the first layout and paint happen before anything is measured.
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.entryModel()->rowCount(), kMaxCollectionEntries);
    EXPECT_EQ(sheet.entryList()->height(), CollectionPreviewSheet::kListMaxHeight);
    // findChildren() searches the whole tree below the sheet, so a widget made per entry would
    // break this limit at once.
    EXPECT_LT(sheet.findChildren<QWidget *>().size(), 60);
    sheet.entryList()->scrollToBottom();
    const QModelIndex last = sheet.entryModel()->index(int(kMaxCollectionEntries) - 1);
    // Reaching the last row shows that the scroll range covers the whole list and not just the
    // part painted so far.
    EXPECT_TRUE(sheet.entryList()->viewport()->rect().intersects(sheet.entryList()->visualRect(last)));
    EXPECT_EQ(sheet.shownUrl(int(kMaxCollectionEntries) - 1), plan.items.last().url);
    EXPECT_EQ(last.data(CollectionEntryModel::SymbolRole).toString(), QStringLiteral("xmark.circle"));
    EXPECT_EQ(sheet.countsLabel()->text(), CollectionPreviewSheet::countsLine(plan));
    EXPECT_EQ(sheet.importButton()->text(), CollectionPreviewSheet::importTitle(plan));
}

using tarvio::test::torrentFile;

// The files are numbered from 1 while rows count from 0, so row 2 is file 3. They share one folder
// and therefore appear as three top-level rows.
QList<TorrentFileInfo> threeFiles() {
    return {torrentFile(1, QStringLiteral("/dl/pack/one.mkv"), 1'500'000),
            torrentFile(2, QStringLiteral("/dl/pack/two.srt"), 2'000),
            torrentFile(3, QStringLiteral("/dl/pack/three.nfo"), 500)};
}

TEST(TorrentFileSelectionSheetTest, FileSizesAndSummary) {
    // The unit is chosen from the exact bytes and the number rounded afterwards: 1,048,575 is
    // still below a megabyte, so it reads "1024 KB", and one byte more reads "1.0 MB". Bytes and
    // KB are whole numbers, larger units have one decimal. Only the word for bytes is translated.
    const struct {
        qint64 bytes;
        const char *english;
        const char *chinese;
    } sizes[] = {{0, "0 bytes", "0 字节"},           {1, "1 byte", "1 字节"},
                 {1023, "1023 bytes", "1023 字节"},  {1024, "1 KB", "1 KB"},
                 {1'500, "1 KB", "1 KB"},            {1'048'575, "1024 KB", "1024 KB"},
                 {1'048'576, "1.0 MB", "1.0 MB"},    {1'500'000, "1.4 MB", "1.4 MB"},
                 {2'345'678'901, "2.2 GB", "2.2 GB"}, {1'000'000'000'000, "931.3 GB", "931.3 GB"}};
    // Files 1 and 3 make 1,500,500 bytes, or 1.4 MB; files 2 and 3 make 2,500 bytes, or 2 KB.
    // Unlike the plain size text, the summary joins number and unit with a no-break space, so a
    // wrapped line cannot separate them.
    const struct {
        QList<int> selected;
        const char *english;
        const char *chinese;
    } summaries[] = {{{1, 3}, "2 of 3 files, 1.4\u00a0MB", "已选 2/3 个文件，共 1.4\u00a0MB"},
                     {{2, 3}, "2 of 3 files, 2\u00a0KB", "已选 2/3 个文件，共 2\u00a0KB"},
                     {{}, "0 of 3 files, 0\u00a0bytes", "已选 0/3 个文件，共 0\u00a0字节"}};
    const auto files = threeFiles();
    // The sheet counts as the task's row does: the same bytes read the same.
    for (const qint64 bytes : {qint64(1'500), qint64(13'631'488), qint64(2'345'678'901)})
        EXPECT_EQ(TorrentFileSelectionSheet::fileSizeText(bytes), ByteText::bytes(bytes)) << bytes;
    for (const bool chinese : {false, true}) {
        // Lives for one pass of the loop, so the second pass starts afresh with the other
        // language.
        test::ScopedInterfaceLanguage language(chinese ? QStringLiteral("zh-Hans") : QStringLiteral("en"));
        for (const auto &s : sizes)
            EXPECT_EQ(TorrentFileSelectionSheet::fileSizeText(s.bytes), QString::fromUtf8(chinese ? s.chinese : s.english))
                << s.bytes;
        for (const auto &s : summaries)
            EXPECT_EQ(TorrentFileSelectionSheet::summaryText(files, QSet<int>(s.selected.cbegin(), s.selected.cend())),
                      QString::fromUtf8(chinese ? s.chinese : s.english));
        // One file is said as one.
        EXPECT_EQ(TorrentFileSelectionSheet::summaryText(1, 1, 2000),
                  QString::fromUtf8(chinese ? "已选 1/1 个文件，共 2\u00a0KB" : "1 of 1 file, 2\u00a0KB"));
        // English needs "file" for one and "files" for two, while the Chinese wording stays the
        // same. 2000 / 1024 rounds to 2 KB.
        EXPECT_EQ(TorrentFileSelectionSheet::folderDetailText(1, 2000),
                  QString::fromUtf8(chinese ? "1 个文件，2 KB" : "1 file, 2 KB"));
        // 999 is below 1024 and so stays in bytes.
        EXPECT_EQ(TorrentFileSelectionSheet::folderDetailText(2, 999),
                  QString::fromUtf8(chinese ? "2 个文件，999 字节" : "2 files, 999 bytes"));
    }
}

// Whether `label` shows all of its text inside its rectangle.
bool showsWholeText(const QLabel &label) {
    // Measured with the label's own alignment and wrapping. Without the wrap flag, a label that
    // breaks its text would be measured as one long line and wrongly reported as cut.
    const int flags = int(label.alignment()) | (label.wordWrap() ? Qt::TextWordWrap : 0);
    // The rectangle returned may be larger than the one passed in; this is how text that does not
    // fit is noticed.
    const QRect needed = label.fontMetrics().boundingRect(label.contentsRect(), flags, label.text());
    return label.contentsRect().contains(needed);
}

// At the sheet's fixed width the footer's summary and buttons show their whole texts in both
// languages, with many large files ticked.
TEST(TorrentFileSelectionSheetTest, FooterTextsFitInBothLanguages) {
    QList<TorrentFileInfo> files;
    // The marker is filled with the file's number, so the 120 paths are all different.
    const QString path = QStringLiteral("/dl/Open Movie Collection/Extras/Part %1 - a long name that does not fit.mkv");
    for (int i = 1; i <= 120; ++i)
        files.append(torrentFile(i, path.arg(i), 987'654'321'000 + i));
    for (const char *language : {"en", "zh-Hans"}) {
        test::ScopedInterfaceLanguage scoped(QString::fromLatin1(language));
        PendingTorrentSelection selection(-1, QStringLiteral("magnet:?xt=urn:btih:abc"), files, [](std::optional<QList<int>>) {});
        selection.setIsResolving(false);
        TorrentFileSelectionSheet sheet(selection);
        sheet.show();
        QCoreApplication::processEvents();
        // Footer texts can be measured only while their view is showing, so another view ends the
        // test here.
        ASSERT_EQ(sheet.currentView(), TorrentFileSelectionSheet::View::fileList);
        EXPECT_TRUE(showsWholeText(*sheet.summaryLabel())) << language << ": " << sheet.summaryLabel()->text().toStdString();
        // A button narrower than its size hint has been squeezed by the layout and may lose part
        // of its text.
        for (const QPushButton *button : {sheet.cancelButton(), sheet.downloadAllButton(), sheet.downloadSelectedButton()})
            EXPECT_GE(button->width(), button->sizeHint().width()) << language << ": " << button->text().toStdString();
    }
}

// A selection whose answers are recorded; it never withdraws itself.
struct RecordedSelection {
    // The callback keeps the address of this object, so the object has to stay where it was built.
    // A test that must end it early holds it by pointer.
    explicit RecordedSelection(QList<TorrentFileInfo> files = {}, QString url = QStringLiteral("magnet:?xt=urn:btih:abc"),
                               std::chrono::milliseconds timeout = PendingTorrentSelection::kDefaultTimeout)
        : selection(-1, std::move(url), std::move(files),
                    [this](std::optional<QList<int>> answer) { answers.append(answer); }, timeout) {}
    // Must stay declared before the selection: members are built in this order and destroyed in
    // reverse, so the list exists for as long as the callback could write to it. An answer without
    // a list stands for all files, an empty list for giving up, and a filled one for the chosen
    // files.
    QList<std::optional<QList<int>>> answers;
    PendingTorrentSelection selection;
};

// The files whose rows show a tick, among the top-level rows.
QSet<int> tickedRows(const TorrentFileSelectionSheet &sheet) {
    QSet<int> ticked;
    // Read from the view's model and not from selectedIndices(), so a test can compare what the
    // rows show with what the sheet remembers.
    const QAbstractItemModel &model = *sheet.fileView()->model();
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        // Only a full tick counts; a partly checked row is left out. The result holds file
        // numbers, not row numbers.
        if (index.data(Qt::CheckStateRole).toInt() == Qt::Checked)
            ticked.insert(index.data(TorrentFileTreeModel::fileIndexRole).toInt());
    }
    return ticked;
}

// A click in the middle of a top-level row of the file list.
void clickRow(const TorrentFileSelectionSheet &sheet, int row) {
    QTreeView &view = *sheet.fileView();
    // visualRect() is given in viewport coordinates, so the click has to go to the viewport and
    // not to the view.
    const QRect rect = view.visualRect(view.model()->index(row, 0));
    // A row that is not laid out has no valid rectangle. The helper then returns without clicking,
    // and the test goes on with the failure recorded.
    ASSERT_TRUE(rect.isValid());
    // The middle of the row lies away from the tick box, so this relies on the whole row reacting
    // to a click.
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, rect.center());
}

TEST(TorrentFileSelectionSheetTest, WaitingThenListWithEveryFileTicked) {
    // No files and still resolving, which is what brings up the waiting view.
    RecordedSelection pending;
    TorrentFileSelectionSheet sheet(pending.selection);
    activate(sheet);
    EXPECT_EQ(sheet.currentView(), TorrentFileSelectionSheet::View::waiting);
    EXPECT_TRUE(sheet.waitingCloseButton()->isVisible());
    // There is an address label in each of the three views, all with the same object name, so only
    // the visible ones are counted.
    const auto shownAddresses = [&] {
        int shown = 0;
        for (const QLabel *address : sheet.findChildren<QLabel *>(QStringLiteral("magnetUrl")))
            shown += address->isVisible() ? 1 : 0;
        return shown;
    };
    EXPECT_EQ(shownAddresses(), 1);

    // The list arrives while the waiting view is up: every file ticked.
    pending.selection.setFiles(threeFiles());
    // The view changes inside this call: the checks that follow run without going through the
    // event loop.
    pending.selection.setIsResolving(false);
    EXPECT_EQ(sheet.currentView(), TorrentFileSelectionSheet::View::fileList);
    EXPECT_EQ(sheet.selectedIndices(), (QSet<int>{1, 2, 3}));
    EXPECT_EQ(tickedRows(sheet), (QSet<int>{1, 2, 3}));
    const QAbstractItemModel &rows = *sheet.fileView()->model();
    ASSERT_EQ(rows.rowCount(), 3);
    // The row shows only the file's name; the full path is kept for the tooltip.
    EXPECT_EQ(rows.index(0, 0).data().toString(), QStringLiteral("one.mkv"));
    EXPECT_EQ(rows.index(0, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("/dl/pack/one.mkv"));
    // The model hands out plain bytes, 1,500,000 here, and the wording is applied separately.
    EXPECT_EQ(TorrentFileSelectionSheet::fileSizeText(rows.index(0, 0).data(TorrentFileTreeModel::bytesRole).toLongLong()),
              QStringLiteral("1.4 MB"));

    // "全选" with all ticked clears all, again ticks all.
    QTest::mouseClick(sheet.selectAllButton(), Qt::LeftButton);
    EXPECT_TRUE(sheet.selectedIndices().isEmpty());
    EXPECT_TRUE(tickedRows(sheet).isEmpty());
    EXPECT_FALSE(sheet.downloadSelectedButton()->isEnabled());
    // The label must read like a summary made for an empty choice, not keep the previous totals.
    EXPECT_EQ(sheet.summaryLabel()->text(), TorrentFileSelectionSheet::summaryText(sheet.selection()->files(), {}));
    // Nothing ticked: Return does nothing, "下载全部" still answers with no list.
    QTest::keyClick(&sheet, Qt::Key_Return);
    EXPECT_TRUE(pending.answers.isEmpty());
    // Set up before the first answer, so that the final count covers every answer in this test.
    QSignalSpy closes(&sheet, &TorrentFileSelectionSheet::closeRequested);
    QTest::mouseClick(sheet.downloadAllButton(), Qt::LeftButton);
    ASSERT_EQ(pending.answers.size(), 1);
    // No list at all, which is different from the empty list that cancelling sends. A receiver has
    // to tell the two apart.
    EXPECT_EQ(pending.answers[0], std::nullopt);
    EXPECT_EQ(closes.count(), 1);

    // Clicks on rows tick 3 and 1; Return answers them in ascending order.
    clickRow(sheet, 2);
    clickRow(sheet, 0);
    EXPECT_EQ(tickedRows(sheet), (QSet<int>{1, 3}));
    EXPECT_EQ(sheet.summaryLabel()->text(), TorrentFileSelectionSheet::summaryText(sheet.selection()->files(), {1, 3}));
    QTest::keyClick(&sheet, Qt::Key_Return);
    ASSERT_EQ(pending.answers.size(), 2);
    EXPECT_EQ(pending.answers[1], (QList<int>{1, 3}));
    // A partial choice is ticked whole by "全选"; the button answers the same way as Return.
    QTest::mouseClick(sheet.selectAllButton(), Qt::LeftButton);
    EXPECT_EQ(sheet.selectedIndices(), (QSet<int>{1, 2, 3}));
    QTest::mouseClick(sheet.downloadSelectedButton(), Qt::LeftButton);
    ASSERT_EQ(pending.answers.size(), 3);
    EXPECT_EQ(pending.answers[2], (QList<int>{1, 2, 3}));
    // Esc and "取消" abandon.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    QTest::mouseClick(sheet.cancelButton(), Qt::LeftButton);
    // Three downloads so far, plus one answer from Escape and one from the button. An answer does
    // not stop the sheet from giving another; ending the selection is left to its owner.
    ASSERT_EQ(pending.answers.size(), 5);
    EXPECT_EQ(pending.answers[3], QList<int>{});
    EXPECT_EQ(pending.answers[4], QList<int>{});
    // One close request for each of the five answers; the Return pressed with nothing ticked added
    // none.
    EXPECT_EQ(closes.count(), 5);
}

TEST(TorrentFileSelectionSheetTest, ResolvedSelectionStartsTickedAndResolvingAgainRetick) {
    RecordedSelection pending(threeFiles(), QString());
    // Resolving ends before the sheet exists, so the sheet must read the state when it is built
    // and not wait for a change.
    pending.selection.setIsResolving(false);
    TorrentFileSelectionSheet sheet(pending.selection);
    activate(sheet);
    EXPECT_EQ(sheet.currentView(), TorrentFileSelectionSheet::View::fileList);
    EXPECT_EQ(sheet.selectedIndices(), (QSet<int>{1, 2, 3}));
    // An empty address shows no address line.
    EXPECT_EQ(sheet.findChildren<QLabel *>(QStringLiteral("magnetUrl")).size(), 3);
    for (const QLabel *address : sheet.findChildren<QLabel *>(QStringLiteral("magnetUrl")))
        EXPECT_FALSE(address->isVisibleTo(&sheet));

    // Row 1 is file 2, so a click on the ticked row removes it and leaves 1 and 3.
    clickRow(sheet, 1);
    EXPECT_EQ(sheet.selectedIndices(), (QSet<int>{1, 3}));
    // Resolving again keeps the choice; its end ticks everything again.
    pending.selection.setIsResolving(true);
    // Starting to resolve does not touch the ticks; only the change back to resolved resets them,
    // and the user's choice is then lost.
    EXPECT_EQ(sheet.selectedIndices(), (QSet<int>{1, 3}));
    pending.selection.setIsResolving(false);
    EXPECT_EQ(sheet.selectedIndices(), (QSet<int>{1, 2, 3}));
}

TEST(TorrentFileSelectionSheetTest, TimeoutViewAndItsCloseButton) {
    RecordedSelection pending({}, QStringLiteral("magnet:?xt=urn:btih:00112233445566778899aabbccddeeff00112233"), 50ms);
    TorrentFileSelectionSheet sheet(pending.selection);
    // The time-out fires on the event loop, which has not run yet.
    EXPECT_EQ(sheet.currentView(), TorrentFileSelectionSheet::View::waiting);
    activate(sheet);
    // The 50 ms have to pass on the running event loop; 10 s is the most the test waits for that.
    ASSERT_TRUE(waitUntil([&] { return pending.selection.didTimeout(); }, 10s));
    EXPECT_EQ(sheet.currentView(), TorrentFileSelectionSheet::View::timeout);
    // The selection's own time-out answered once; the close button answers once more.
    ASSERT_EQ(pending.answers.size(), 1);
    // Attached after the time-out, so it counts only the close request that the button causes.
    QSignalSpy closes(&sheet, &TorrentFileSelectionSheet::closeRequested);
    QTest::mouseClick(sheet.timeoutCloseButton(), Qt::LeftButton);
    ASSERT_EQ(pending.answers.size(), 2);
    EXPECT_EQ(pending.answers[1], QList<int>{});
    EXPECT_EQ(closes.count(), 1);
}

TEST(TorrentFileSelectionSheetTest, SelectionGoneLeavesOnlyClosing) {
    // Held by pointer so that the selection can be destroyed while the sheet still exists; as a
    // local declared earlier it would outlive the sheet.
    auto pending = std::make_unique<RecordedSelection>(threeFiles());
    pending->selection.setIsResolving(false);
    TorrentFileSelectionSheet sheet(pending->selection);
    pending.reset();
    // The sheet must notice the destruction and give null, not keep the old address.
    EXPECT_EQ(sheet.selection(), nullptr);
    QSignalSpy closes(&sheet, &TorrentFileSelectionSheet::closeRequested);
    // Neither call may reach for the destroyed selection. Together they produce a single close
    // request.
    sheet.downloadSelected();
    sheet.toggleAll();
    EXPECT_EQ(closes.count(), 1);
}

class SelectionSheetsWindowTest : public test::WindowTest {};

// A result replaced while the preview sheet is up gets a sheet of its own; the same result keeps
// the sheet (and what the user typed into it).
TEST_F(SelectionSheetsWindowTest, PreviewSheetFollowsAReplacedResult) {
    DownloadListScreen screen(manager());
    screen.show();
    // The dialog stays the same throughout; only its content is exchanged, so this reference can
    // be kept while pointers to the content cannot.
    SheetDialog &preview = *screen.previewSheet();
    // Looks up the content anew on each call, because a replaced result destroys or swaps the
    // sheet. It gives null when another kind of sheet is showing.
    const auto shownFile = [&] { return qobject_cast<HTTPFilePreviewSheet *>(preview.content()); };
    manager().parseFlow().setParsedHTTPFileInfo(fileMetadata(QStringLiteral("first.zip"), QStringLiteral("zip")));
    manager().parseFlow().setShowPreviewSheet(true);
    ASSERT_TRUE(waitUntil([&] { return preview.isVisible() && shownFile(); }));
    shownFile()->fileNameField()->setText(QStringLiteral("typed"));
    // A separate object with equal values. Results are compared by content, so the sheet and the
    // typed name survive.
    manager().parseFlow().setParsedHTTPFileInfo(fileMetadata(QStringLiteral("first.zip"), QStringLiteral("zip")));
    EXPECT_EQ(shownFile()->fileNameField()->text(), QStringLiteral("typed"));
    manager().parseFlow().setParsedHTTPFileInfo(fileMetadata(QStringLiteral("second.iso"), QStringLiteral("iso")));
    // No waiting is needed: the sheet is exchanged within the setter. The assertion guards the
    // access in the next line.
    ASSERT_NE(shownFile(), nullptr);
    EXPECT_EQ(shownFile()->fileNameField()->text(), QStringLiteral("second"));

    // The file result goes before the plan arrives, while the request to show the sheet stays on,
    // so the same dialog moves from one kind of sheet to the other.
    manager().parseFlow().setParsedHTTPFileInfo(std::nullopt);
    manager().parseFlow().setParsedCollectionPlan(collectionPlan(1, 0));
    const auto shownPlan = [&] { return qobject_cast<CollectionPreviewSheet *>(preview.content()); };
    ASSERT_NE(shownPlan(), nullptr);
    EXPECT_EQ(shownPlan()->entryModel()->rowCount(), 1);
    manager().parseFlow().setParsedCollectionPlan(collectionPlan(2, 1));
    ASSERT_NE(shownPlan(), nullptr);
    // 2 supported and 1 unsupported entries make 3 rows; the earlier plan had 1, so an old sheet
    // would be noticed.
    EXPECT_EQ(shownPlan()->entryModel()->rowCount(), 3);
    // Closing the sheet's window is the collection's cancel.
    QTest::keyClick(&preview, Qt::Key_Escape);
    // Closing has to clear both the request to show the sheet and the plan.
    EXPECT_FALSE(manager().parseFlow().showPreviewSheet());
    EXPECT_FALSE(manager().parseFlow().parsedCollectionPlan());
}

} // namespace
} // namespace tarvio::ui
