// Renders the direct-file sheet, the collection sheet and the torrent file sheet in its three
// views (waiting, file list, time-out), in the light and the dark theme, in English and in
// Simplified Chinese, into the build tree's screenshots folder.
#include "storage/localization.h"
#include "support/wait.h"
#include "ui/sheets/collection_preview_sheet.h"
#include "ui/sheets/http_file_preview_sheet.h"
#include "ui/main_window.h"
#include "ui/sheets/torrent_file_selection_sheet.h"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>

#include <gtest/gtest.h>

namespace tarvio::ui {
namespace {

using namespace std::chrono_literals;

// Photographs the preview sheets with made-up data, once for each language and theme pair. The
// fixture sets language and theme before the test body builds a sheet, since the sheets take both
// from process-wide settings, and puts the settings back afterwards. Each sheet then goes through
// save(), which shows it, runs the event loop once and writes a PNG. Nothing compares the pictures
// with earlier ones: the test fails if an image is empty or cannot be written, or if the time-out
// view is not reached.
struct Look {
    const char *language;
    const char *theme;
};

class SelectionSheetsScreenshotsTest : public ::testing::TestWithParam<Look> {
protected:
    SelectionSheetsScreenshotsTest() {
        const QString language = QString::fromLatin1(GetParam().language);
        // The provider is called after this constructor has returned, so it captures its own copy
        // of the language, not a reference to the local.
        Localization::setPreferredLanguagesProviderForTesting([language] { return QStringList{language}; });
        Localization::resetForTesting();
        MainWindow::applyTheme(QString::fromLatin1(GetParam().theme));
        // Creates missing parent folders and accepts an existing one. The result is not checked
        // here; a folder that cannot be made shows up later as a failed shot.save().
        QDir().mkpath(QStringLiteral(TARVIO_SCREENSHOT_DIR));
    }
    ~SelectionSheetsScreenshotsTest() override {
        // Theme and language belong to the process, not to this fixture. Without these calls the
        // last look would carry over into whatever test runs next.
        MainWindow::applyTheme(QStringLiteral("system"));
        Localization::setPreferredLanguagesProviderForTesting({});
        Localization::resetForTesting();
    }

    // The assertions leave only this helper: a failed picture marks the test as failed, but the
    // body goes on to the next sheet.
    void save(QWidget &widget, const QString &name) {
        widget.show();
        // Layouts and scroll ranges settle on the event loop.
        QCoreApplication::processEvents();
        // For "collection-sheet" in the dark Chinese look the file is
        // collection-sheet-dark-zh-Hans.png. The look is part of the name, so the four runs do not
        // overwrite one another; a repeated run replaces its own pictures.
        const QString path = QStringLiteral(TARVIO_SCREENSHOT_DIR "/%1-%2-%3.png")
                                 .arg(name, QString::fromLatin1(GetParam().theme), QString::fromLatin1(GetParam().language));
        const QPixmap shot = widget.grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(path)) << path.toStdString();
    }
};

// Numbers are passed on as decimal text, the form TorrentFileInfo holds them in. Length is in
// bytes, and nothing counts as downloaded yet.
TorrentFileInfo file(int index, const char *path, qint64 length) {
    TorrentFileInfo info;
    info.index = QString::number(index);
    info.path = QString::fromUtf8(path);
    info.length = QString::number(length);
    info.completedLength = QStringLiteral("0");
    info.selected = QStringLiteral("true");
    return info;
}

TEST_P(SelectionSheetsScreenshotsTest, SavesTheSelectionSheets) {
    DirectHTTPFileMetadata metadata;
    metadata.originalURL = QStringLiteral("https://downloads.example.org/releases/2026/tarvio-sample-dataset.tar.gz");
    metadata.finalURL = QStringLiteral("https://cdn-eu-west.downloads.example.org/releases/2026/tarvio-sample-dataset.tar.gz");
    metadata.suggestedFileName = QStringLiteral("tarvio-sample-dataset.tar.gz");
    metadata.fileExtension = QStringLiteral("gz");
    metadata.mimeType = QStringLiteral("application/gzip");
    // Exactly 700 MB in units of 1024: 700 × 1,048,576 bytes.
    metadata.contentLength = 734'003'200;
    metadata.acceptsRanges = true;
    metadata.statusCode = 200;
    metadata.sourceHost = QStringLiteral("cdn-eu-west.downloads.example.org");
    HTTPFilePreviewSheet fileSheet(metadata, QStringLiteral("/home/alex/Downloads"));
    save(fileSheet, QStringLiteral("direct-file-sheet"));

    SiteCollectionPlan plan;
    plan.siteKey = QStringLiteral("youtube");
    plan.pageURL = QStringLiteral("https://www.youtube.com/playlist?list=PL0example");
    plan.title = QStringLiteral("Linear algebra — full lecture series (2025)");
    plan.allowsImport = true;
    plan.warnings = {QStringLiteral("2 entries are private or were removed and cannot be downloaded.")};
    const char *titles[] = {"Lecture 1 - Vectors and spaces",
                            "Lecture 2 - Linear combinations, span and basis vectors",
                            "Lecture 3 - Matrices as linear transformations",
                            "[Private video]",
                            "Lecture 5 - Determinants and what they measure",
                            "[Deleted video]",
                            "Lecture 7 - Eigenvectors and eigenvalues"};
    // The bound must match the number of titles above. Positions 3 and 5 are the private and the
    // deleted video; they are unsupported and get no site key, which agrees with the warning about
    // 2 entries.
    for (int i = 0; i < 7; ++i) {
        SiteCollectionPlanItem item;
        item.id = QString::number(i + 1);
        item.title = QString::fromUtf8(titles[i]);
        item.url = QStringLiteral("https://www.youtube.com/watch?v=LA%1example&list=PL0example&index=%2").arg(i + 1).arg(i + 1);
        item.isSupported = i != 3 && i != 5;
        if (item.isSupported)
            item.siteKey = plan.siteKey;
        plan.items.append(item);
    }
    // Counted on top of the seven listed entries, so that the picture includes the line about
    // entries not shown.
    plan.notShownCount = 3;
    CollectionPreviewSheet collectionSheet(plan);
    save(collectionSheet, QStringLiteral("collection-sheet"));

    const QString magnet = QStringLiteral("magnet:?xt=urn:btih:c9e15763f722f23e98a29decdfae341b98d53056&dn=Open+Movie+Collection"
                                          "&tr=udp%3A%2F%2Ftracker.example.org%3A1337");
    // With no files and resolving not ended, the sheet stays on its waiting view. Each selection
    // is declared before its sheet and therefore outlives it.
    PendingTorrentSelection waiting(-1, magnet, {}, [](std::optional<QList<int>>) {});
    TorrentFileSelectionSheet waitingSheet(waiting);
    save(waitingSheet, QStringLiteral("torrent-sheet-waiting"));

    PendingTorrentSelection resolved(-2, magnet, {}, [](std::optional<QList<int>>) {});
    resolved.setFiles({file(1, "/dl/Open Movie Collection/Big Buck Bunny (2008) [1080p].mkv", 885'700'000),
                       file(2, "/dl/Open Movie Collection/Big Buck Bunny (2008) [1080p].en.srt", 48'211),
                       file(3, "/dl/Open Movie Collection/Sintel (2010) [1080p].mkv", 1'233'400'000),
                       file(4, "/dl/Open Movie Collection/Sintel (2010) [1080p].en.srt", 51'002),
                       file(5, "/dl/Open Movie Collection/Tears of Steel (2012) [1080p].mkv", 1'602'000'000),
                       file(6, "/dl/Open Movie Collection/Extras/Making of Tears of Steel - a very long file name "
                               "that does not fit on one line.mp4",
                            312'800'000),
                       file(7, "/dl/Open Movie Collection/README.txt", 1'204)});
    // Files first, then the end of resolving, both before the sheet is built, so it opens directly
    // on the file list.
    resolved.setIsResolving(false);
    TorrentFileSelectionSheet listSheet(resolved);
    // The sheet starts with every file ticked; two toggles leave a partial choice, so ticked and
    // unticked rows are both in the picture.
    listSheet.toggleFile(2);
    listSheet.toggleFile(4);
    save(listSheet, QStringLiteral("torrent-sheet-list"));

    PendingTorrentSelection timedOut(-3, magnet, {}, [](std::optional<QList<int>>) {}, 10ms);
    TorrentFileSelectionSheet timeoutSheet(timedOut);
    // The time-out is 10 ms but needs the event loop to fire; 10 s is only the limit for a slow
    // machine.
    ASSERT_TRUE(tarvio::test::waitUntil([&] { return timedOut.didTimeout(); }, 10s));
    // Stops before a picture of another view could be saved under the time-out name.
    ASSERT_EQ(timeoutSheet.currentView(), TorrentFileSelectionSheet::View::timeout);
    save(timeoutSheet, QStringLiteral("torrent-sheet-timeout"));
}

INSTANTIATE_TEST_SUITE_P(Looks, SelectionSheetsScreenshotsTest,
                         ::testing::Values(Look{"en", "light"}, Look{"zh-Hans", "light"}, Look{"en", "dark"},
                                           Look{"zh-Hans", "dark"}),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // hyphen in "zh-Hans" rules out using the code itself. The first
                             // letters decide: "zh-Hans" with "dark" becomes ChineseDark.
                             return std::string(info.param.language[0] == 'e' ? "English" : "Chinese") +
                                    (info.param.theme[0] == 'd' ? "Dark" : "Light");
                         });

} // namespace
} // namespace tarvio::ui
