// What the aria2 engine does with a torrent's files on disk: which of them a removal takes, and
// how the ".torrent" files aria2 keeps are moved out of the download folder and found again.
#include "torrent/torrent_files.h"

#include "support/files.h"
#include "support/folder_listing.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tarvio {
namespace {

using test::entriesBelow;
using test::readFile;
using test::writeFile;

// A file that stands where one of a new torrent's would go, even a dangling link, sends the
// torrent's file to the first free "stem (n).ext" beside it, never to a name another file of the
// torrent has or was given; aria2 is told each such path relative to the download folder.
TEST(TorrentFilesTest, TakenPathsGetFreeNamesThatAria2IsToldRelativeToTheFolder) {
    // The table shows how n is chosen: with "a.bin" and "a (1).bin" on disk, the file goes to "a
    // (2).bin". In the third case "pack/b (1).txt" is not on disk but is the torrent's second
    // file, so the first file moves on to (2), while the second finds its own name free and gets
    // no entry.
    const struct {
        const char *name;
        QStringList onDisk;        // below the download folder; "@name" is a dangling link
        QStringList torrentFiles;  // below the download folder, by index from 1
        QMap<int, QString> targets;
        QString indexOut;
    } cases[] = {
        {"nothing in the way", {"other.bin"}, {"a.bin", "pack/b.bin"}, {}, ""},
        {"a file and the first free-looking name taken",
         {"a.bin", "a (1).bin"},
         {"a.bin"},
         {{1, "a (2).bin"}},
         "1=a (2).bin"},
        {"a name the torrent itself uses next is skipped",
         {"pack/b.txt"},
         {"pack/b.txt", "pack/b (1).txt"},
         {{1, "pack/b (2).txt"}},
         "1=pack/b (2).txt"},
        {"a dangling link and a name without extension",
         {"@pack/c", "pack/d"},
         {"pack/a.bin", "pack/c", "pack/d"},
         {{2, "pack/c (1)"}, {3, "pack/d (1)"}},
         "2=pack/c (1)\n3=pack/d (1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir temporary;
        ASSERT_TRUE(temporary.isValid());
        const QString folder = temporary.path();
        for (const QString &entry : c.onDisk) {
            // The "@" is only the table's mark: remove(0, 1) strips it and remove(0, 0) leaves the
            // name whole. The copy is needed because remove() works in place and entry is const.
            const QString path = folder + QLatin1Char('/') + QString(entry).remove(0, entry.startsWith('@') ? 1 : 0);
            if (entry.startsWith('@')) {
                // QFile::link() makes no parent folders, so "pack" has to exist before the link
                // "pack/c" can be put into it.
                ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
                // Nothing creates "nowhere", so the link dangles. QFileInfo::exists() follows
                // links and reports false for such a path, so a search for free names resting on
                // it alone would fail this case.
                ASSERT_TRUE(QFile::link(folder + QStringLiteral("/nowhere"), path));
            } else {
                ASSERT_TRUE(writeFile(path, "mine"));
            }
        }
        QList<TorrentFileInfo> files;
        // size() + 1 is read before the append, so the indexes run "1", "2" and on, as text here
        // but as int keys in the targets.
        for (const QString &relative : c.torrentFiles)
            files.append({QString::number(files.size() + 1), folder + QLatin1Char('/') + relative, "4", "0", "true"});
        // freeTargets() answers with absolute paths, so the table's relative ones get the folder
        // put in front. The map stays empty when no file has to move.
        QMap<int, QString> expected;
        for (auto it = c.targets.cbegin(); it != c.targets.cend(); ++it)
            expected.insert(it.key(), folder + QLatin1Char('/') + it.value());
        const QMap<int, QString> targets = torrent_files::freeTargets(files);
        EXPECT_EQ(targets, expected);
        // One "index=path" line per target, with no newline after the last; the lines follow the
        // index because QMap iterates by ascending key.
        EXPECT_EQ(torrent_files::indexOutOption(targets, folder), c.indexOut);
    }
    // A target outside the folder is not aria2's to take.
    EXPECT_EQ(torrent_files::indexOutOption({{1, "/elsewhere/a.bin"}, {2, "/d/x/b.bin"}}, "/d/x/"), "2=b.bin");
}

TEST(TorrentFilesTest, RemovalTakesTheDownloadsFilesAndOnlyItsOwnEmptiedFolders) {
    const struct {
        const char *name;
        QStringList onDisk;       // below the download folder
        // The ".aria2" files are not listed here and are still expected to go: the removal has to
        // work out both "pack.aria2" beside the torrent's folder and "b.bin.aria2" beside the
        // file.
        QStringList downloadFiles;  // the download's files, below the download folder
        // Folders count as entries too, so "pack" is listed as long as mine.txt is in it, and an
        // emptied "pack" must be missing.
        QStringList left;
    } cases[] = {
        {"a multi-file torrent with its control file",
         {"pack/a.bin", "pack/sub/b.bin", "pack.aria2", "pack/sub/b.bin.aria2", "a.bin", "other/c.bin"},
         {"pack/a.bin", "pack/sub/b.bin"},
         {"a.bin", "other", "other/c.bin"}},
        {"a file of the user's inside the torrent's folder keeps it",
         {"pack/a.bin", "pack/mine.txt"},
         {"pack/a.bin"},
         {"pack", "pack/mine.txt"}},
        {"a single file next to others",
         {"one.bin", "one.bin.aria2", "two.bin"},
         {"one.bin"},
         {"two.bin"}},
        {"a file not written yet",
         {"pack/a.bin"},
         {"pack/a.bin", "pack/never.bin"},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        const QString downloads = root.filePath(QStringLiteral("downloads"));
        for (const QString &relative : c.onDisk)
            ASSERT_TRUE(writeFile(downloads + QLatin1Char('/') + relative, relative.toUtf8()));
        QStringList files;
        for (const QString &relative : c.downloadFiles)
            files.append(downloads + QLatin1Char('/') + relative);
        // The second argument is the only folder the download may call its own: downloads/pack in
        // the pack cases, and an empty string for one.bin, which lies directly in the download
        // folder.
        torrent_files::removeDownloadFiles(files, torrent_files::ownFolderOf(files, downloads));
        EXPECT_EQ(entriesBelow(downloads), c.left);
        // In the last case nothing is left below the download folder, and the folder itself must
        // still stand.
        EXPECT_TRUE(QFileInfo(downloads).isDir());
    }
}

TEST(TorrentFilesTest, OwnFolderIsTheOneFolderBelowTheDownloadFolderHoldingEveryFile) {
    const QString d = QStringLiteral("/x/downloads");
    // The paths are made up, so the answer has to come from their text.
    // "/x/downloads/../downloads2/p/a.bin" begins with the download folder but resolves to
    // /x/downloads2/p, so comparing prefixes without resolving ".." would wrongly accept it.
    const struct {
        const char *name;
        QStringList files;
        QString own;
    } cases[] = {
        {"one folder", {d + "/pack/a.bin", d + "/pack/sub/b.bin"}, d + "/pack"},
        {"a file in the download folder itself", {d + "/a.bin"}, QString()},
        {"two folders", {d + "/p/a.bin", d + "/q/b.bin"}, QString()},
        {"outside the download folder", {"/x/elsewhere/p/a.bin"}, QString()},
        {"a name that climbs out", {d + "/../downloads2/p/a.bin"}, QString()},
        {"no files", {}, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(torrent_files::ownFolderOf(c.files, d), c.own);
    }
}

// aria2 names in its session the torrent where it first wrote it; once that file is kept in our
// folder, the session points there, and the rest of the session stays as it was.
TEST(TorrentFilesTest, SessionTorrentsMovedAsideAreFoundInTheKeptFolder) {
    QTemporaryDir root;
    const QString downloads = root.filePath(QStringLiteral("downloads"));
    const QString kept = root.filePath(QStringLiteral("state/torrents"));
    const QByteArray torrentData("d4:infod4:name1:aee");
    // The name is derived from the torrent's bytes alone: 40 characters, then the 8 of ".torrent".
    const QString savedName = torrent_files::uploadedTorrentName(torrentData);
    EXPECT_EQ(savedName.size(), 40 + 8);
    ASSERT_TRUE(writeFile(downloads + QLatin1Char('/') + savedName, torrentData));
    // The kept folder does not exist yet at this point, so the move has to create it.
    ASSERT_TRUE(torrent_files::keepAside(downloads + QLatin1Char('/') + savedName, kept));
    EXPECT_FALSE(QFileInfo::exists(downloads + QLatin1Char('/') + savedName));
    EXPECT_EQ(readFile(kept + QLatin1Char('/') + savedName), torrentData);
    // A file that is not there counts as success, so moving the same torrent aside a second time
    // is no error.
    EXPECT_TRUE(torrent_files::keepAside(downloads + QStringLiteral("/absent.torrent"), kept));

    const QString session = root.filePath(QStringLiteral("state/session.txt"));
    // Three entries, each an address line followed by indented options. Only the first names a
    // torrent that now lies in the kept folder; the web address and unknown.torrent, which has no
    // counterpart there, must come through untouched.
    const QByteArray before = (downloads + QLatin1Char('/') + savedName).toUtf8() +
                              "\n gid=6e203a15c0f9c428\n dir=" + downloads.toUtf8() +
                              "\nhttp://127.0.0.1:1/x.bin\n gid=1111222233334444\n" +
                              (downloads + QStringLiteral("/unknown.torrent")).toUtf8() + "\n gid=5555666677778888\n";
    ASSERT_TRUE(writeFile(session, before));
    ::chmod(QFile::encodeName(session).constData(), 0600);
    // The mode was set to 0600 beforehand because a rewrite through a new file would otherwise
    // take its permissions from the umask and could open the session to other users.
    torrent_files::redirectSessionTorrents(session, kept);
    // Only the full path of the moved torrent is replaced. The " dir=" line holds the same folder
    // without the file name, so it stays.
    QByteArray after = before;
    after.replace((downloads + QLatin1Char('/') + savedName).toUtf8(), (kept + QLatin1Char('/') + savedName).toUtf8());
    EXPECT_EQ(readFile(session), after);
    // The word struct is needed because stat is also the name of the function called next.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(session).constData(), &info), 0);
    // st_mode carries the file type as well, so it is masked down to the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}


TEST(TorrentFilesTest, CountsTheFilesATorrentLists) {
    // The tail of an info dictionary without its closing "e"; the cases that append it add "ee" to
    // close both info and the outer dictionary.
    const QByteArray info = "4:name4:pack12:piece lengthi16384e6:pieces20:aaaaaaaaaaaaaaaaaaaa";
    // Zero and no value differ: a well-formed empty list counts 0, while data that cannot be read
    // to its end gives nullopt, even when "length" was already seen. In the last case the brackets
    // balance, 100 lists closed by 100 "e" and then "eee", so depth alone is the reason to refuse
    // it.
    const struct {
        const char *name;
        QByteArray data;
        std::optional<qint64> count;
    } cases[] = {
        {"three files, info after other keys",
         "d8:announce3:url4:infod5:filesld6:lengthi1e4:pathl1:aeed6:lengthi2e4:pathl3:sub1:beed6:lengthi3e4:pathl1:ceee" +
             info + "ee",
         3},
        {"single file", "d4:infod6:lengthi5e" + info + "ee", 1},
        {"empty file list", "d4:infod5:filesle" + info + "ee", 0},
        {"truncated in the list", "d4:infod5:filesld6:lengthi1e4:pathl1:a", std::nullopt},
        {"truncated info", "d4:infod6:lengthi5e4:name", std::nullopt},
        {"string longer than the data", "d4:infod5:filesl999:xee", std::nullopt},
        {"no info", "d8:announce3:urle", std::nullopt},
        {"info no dictionary", "d4:infoli1eee", std::nullopt},
        {"not bencode", "<html>not a torrent</html>", std::nullopt},
        {"empty", "", std::nullopt},
        {"nested too deep", "d4:infod5:filesl" + QByteArray(100, 'l') + QByteArray(100, 'e') + "eee", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(torrent_files::countTorrentFiles(c.data), c.count) << c.name;
}

} // namespace
} // namespace tarvio
