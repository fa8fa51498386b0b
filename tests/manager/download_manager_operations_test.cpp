// What the user does to stored tasks: start and pause one or all, remove with and without the
// downloaded files (and the prompt that asks), reveal and open a task's file.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "engines/download_request_headers.h"
#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "platform/crypto.h"
#include "platform/desktop_workspace.h"
#include "platform/settings_store.h"
#include "postprocess/embed_thumbnail_pp.h"
#include "storage/database_manager.h"
#include "storage/download_selection.h"
#include "storage/localization.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

QString u8(const char *text) { return QString::fromUtf8(text); }

void writeFile(const QString &path, const QByteArray &content = "data") {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

class DownloadManagerOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_downloads = env.path(u8("downloads"));
        ASSERT_TRUE(QDir().mkpath(m_downloads));
        env.services().settings->setValue(u8("downloadPath"), m_downloads);
        // Nothing starts on its own: these tests look at what each operation changes.
        env.services().settings->setValue(u8("autoStart"), false);
    }

    // A stored media task that the launch load keeps as it is (stage and selections present).
    qint64 addTask(const QString &status, const QString &fileName, qint64 downloaded = 0) {
        DownloadTaskRecord row;
        row.rawInput = u8("http://127.0.0.1/watch/") + fileName;
        row.url = u8("http://127.0.0.1/media/") + fileName;
        row.siteName = u8("generic");
        row.title = fileName;
        row.fileName = fileName;
        row.fileSize = 1000;
        DownloadSelectionRequest request;
        request.container = u8("mp4");
        request.qualityId = u8("720p");
        request.outputFileName = fileName;
        row.selectionRequestJson = toJsonText(request);
        DownloadResolvedSelection resolved;
        resolved.finalContainer = u8("mp4");
        resolved.finalFileName = fileName;
        row.selectionResolvedJson = toJsonText(resolved);
        const qint64 id = store().insertTask(row).value_or(0);
        EXPECT_GT(id, 0);
        EXPECT_TRUE(store().updateStatus(id, status));
        if (downloaded > 0) {
            EXPECT_TRUE(store().updateProgress(id, downloaded, u8("{\"chunks\":[]}")));
        }
        return id;
    }

    // A magnet task: with resume at launch on, the launch load keeps a downloading one as it is.
    qint64 addMagnet(const QString &status, qint64 downloaded) {
        DownloadTaskRecord row;
        row.rawInput = u8("magnet:?xt=urn:btih:") + QString::number(m_magnets++).repeated(40).left(40);
        row.url = row.rawInput;
        row.siteName = u8("magnet");
        row.fileName = u8("torrent");
        row.fileSize = 5000;
        const qint64 id = store().insertTask(row).value_or(0);
        EXPECT_TRUE(store().updateStatus(id, status));
        if (downloaded > 0) {
            EXPECT_TRUE(store().updateProgress(id, downloaded, u8("{\"aria2\":true}")));
        }
        return id;
    }

    // Nothing runs: these tests look at what the operations change, not at downloads.
    std::unique_ptr<DownloadManager> makeManager() { return test::makeManager(env.services(), {.maxRunningDownloads = 0}); }

    DatabaseManager &store() { return *env.services().taskStore; }
    DownloadTaskRecord row(qint64 id) {
        return store().fetchTask(id).value_or(std::nullopt).value_or(DownloadTaskRecord{});
    }
    bool rowExists(qint64 id) { return store().fetchTask(id).value_or(std::nullopt).has_value(); }
    static QUuid itemOf(DownloadManager &manager, qint64 id) { return test::itemIdOf(manager, id).value_or(QUuid()); }
    static DownloadState stateOf(DownloadManager &manager, qint64 id) {
        const DownloadItem *item = manager.itemsModel()->item(itemOf(manager, id));
        return item ? item->state : DownloadState::failed;
    }

    test::TestServices env;
    QString m_downloads;
    int m_magnets = 1;
};

TEST_F(DownloadManagerOperationsTest, StartAndPauseChangeOnlyTheTasksTheyConcern) {
    const qint64 paused = addTask(u8("paused"), u8("a.mp4"));
    const qint64 failed = addTask(u8("failed"), u8("b.mp4"));
    const qint64 waiting = addTask(u8("waiting"), u8("c.mp4"));
    const qint64 idle = addMagnet(u8("downloading"), 0);
    const qint64 busy = addMagnet(u8("downloading"), 1200);
    // The magnets load as downloading; nothing runs all the same (no download slot).
    env.services().settings->setValue(u8("autoStart"), true);
    auto manager = makeManager();

    manager->operations().startAll();
    EXPECT_EQ(stateOf(*manager, paused), DownloadState::waiting);
    EXPECT_EQ(row(paused).status, u8("waiting"));
    EXPECT_EQ(stateOf(*manager, waiting), DownloadState::waiting);
    EXPECT_EQ(stateOf(*manager, failed), DownloadState::failed) << "start all leaves failed tasks alone";
    EXPECT_EQ(row(failed).status, u8("failed"));
    EXPECT_EQ(stateOf(*manager, busy), DownloadState::downloading);

    manager->operations().startItem(itemOf(*manager, failed));
    EXPECT_EQ(stateOf(*manager, failed), DownloadState::waiting);
    EXPECT_EQ(row(failed).status, u8("waiting"));

    // A task with nothing downloaded: only its status is stored.
    const QString idleProgress = row(idle).progressJson.value_or(QString());
    manager->operations().pauseItem(itemOf(*manager, idle));
    EXPECT_EQ(stateOf(*manager, idle), DownloadState::paused);
    EXPECT_EQ(row(idle).status, u8("paused"));
    EXPECT_EQ(row(idle).downloadedSize, 0);
    EXPECT_EQ(row(idle).progressJson.value_or(QString()), idleProgress);

    // Pausing a waiting task changes nothing; pausing all pauses the downloading ones.
    manager->operations().pauseItem(itemOf(*manager, waiting));
    EXPECT_EQ(stateOf(*manager, waiting), DownloadState::waiting);
    manager->operations().pauseAll();
    EXPECT_EQ(stateOf(*manager, busy), DownloadState::paused);
    EXPECT_EQ(row(busy).status, u8("paused"));
    EXPECT_EQ(row(busy).downloadedSize, 1200);
    EXPECT_EQ(row(busy).progressJson, u8("{\"aria2\":true}"));
    EXPECT_EQ(stateOf(*manager, waiting), DownloadState::waiting);

    // An identity that is not in the list is no task at all.
    manager->operations().startItem(QUuid::createUuid());
    manager->operations().pauseItem(QUuid::createUuid());
    manager->operations().removeItem(QUuid::createUuid());
    EXPECT_FALSE(manager->operations().deleteFilesQuestion().has_value());
    EXPECT_EQ(manager->items().size(), 5);
}

TEST_F(DownloadManagerOperationsTest, ACompletedTaskIsFetchedAgainOnlyWhenItsFileChanged) {
    const QString intactPath = m_downloads + u8("/intact.mp4");
    const QString changedPath = m_downloads + u8("/changed.mp4");
    writeFile(intactPath, "finished");
    writeFile(changedPath, "finished");
    const qint64 intact = addTask(u8("completed"), u8("intact.mp4"));
    const qint64 changed = addTask(u8("completed"), u8("changed.mp4"));
    const qint64 gone = addTask(u8("completed"), u8("gone.mp4"));
    ASSERT_TRUE(store().updateCompletion(intact, intactPath, platform::sha256File(intactPath).value_or(QString())));
    ASSERT_TRUE(store().updateCompletion(changed, changedPath, platform::sha256File(changedPath).value_or(QString())));
    ASSERT_TRUE(store().updateCompletion(gone, m_downloads + u8("/gone.mp4"), u8("00")));
    writeFile(changedPath, "edited afterwards");
    auto manager = makeManager();
    QSignalSpy inputs(&manager->parseFlow(), &ParseFlow::currentRawInputChanged);

    // The checks answer in the order they were asked for: when the changed file's answer is
    // in, the intact file's answer has been heard too.
    manager->operations().startItem(itemOf(*manager, intact));
    manager->operations().pauseItem(itemOf(*manager, changed));
    // What is fetched again is the page the task was made from, never the media address found
    // behind it (expired by now, or only the picture of a page whose sound came apart).
    ASSERT_TRUE(test::waitUntil([&] { return inputs.count() >= 1; }));
    EXPECT_EQ(inputs.count(), 1);
    EXPECT_EQ(manager->parseFlow().currentRawInput(), u8("http://127.0.0.1/watch/changed.mp4"));
    EXPECT_EQ(manager->parseFlow().parseUrlSource(), u8("manual"));

    // A file that is gone is fetched again at once; the old rows stay as they were.
    manager->operations().startItem(itemOf(*manager, gone));
    EXPECT_EQ(manager->parseFlow().currentRawInput(), u8("http://127.0.0.1/watch/gone.mp4"));
    for (const qint64 id : {intact, changed, gone}) {
        EXPECT_EQ(stateOf(*manager, id), DownloadState::completed);
        EXPECT_EQ(row(id).status, u8("completed"));
    }
    EXPECT_EQ(manager->items().size(), 3);
}

TEST_F(DownloadManagerOperationsTest, RemovingAlwaysAsksFirst) {
    const qint64 first = addTask(u8("paused"), u8("first.mp4"));
    const qint64 second = addTask(u8("paused"), u8("second.mp4"));
    const qint64 third = addTask(u8("paused"), u8("third.mp4"));
    writeFile(m_downloads + u8("/first.mp4"));
    auto manager = makeManager();
    const QUuid firstItem = itemOf(*manager, first);
    manager->setSelectedItems({firstItem, itemOf(*manager, second)});

    manager->operations().removeItem(firstItem);
    EXPECT_TRUE(manager->operations().deleteFilesQuestion().has_value());
    EXPECT_EQ(manager->operations().deleteFilesQuestion(), (DeleteFilesQuestion{DeleteFilesQuestion::Scope::oneTask, 1, false}));
    EXPECT_EQ(manager->operations().pendingRemovalAction(), PendingRemovalAction::one(firstItem));
    manager->operations().cancelPendingRemoval();
    EXPECT_FALSE(manager->operations().deleteFilesQuestion().has_value());
    EXPECT_FALSE(manager->operations().pendingRemovalAction());
    EXPECT_TRUE(rowExists(first));

    manager->operations().removeItem(firstItem);
    manager->operations().confirmPendingRemoval(false);
    EXPECT_FALSE(manager->operations().deleteFilesQuestion().has_value());
    EXPECT_FALSE(rowExists(first));
    EXPECT_FALSE(test::itemIdOf(*manager, first));
    EXPECT_EQ(manager->selectedItems(), QSet<QUuid>{itemOf(*manager, second)});
    EXPECT_TRUE(QFile::exists(m_downloads + u8("/first.mp4"))) << "kept when the answer was no";

    // The prompt for all tasks counts them, and names them as the list shows them.
    manager->removeAllItems();
    EXPECT_EQ(manager->operations().pendingRemovalAction(),
              PendingRemovalAction::all({itemOf(*manager, third), itemOf(*manager, second)}));
    EXPECT_EQ(manager->operations().deleteFilesQuestion(), (DeleteFilesQuestion{DeleteFilesQuestion::Scope::allTasks, 2, false}));
    manager->operations().cancelPendingRemoval();

    // With the setting on, removal still asks first, and says that the files go.
    writeFile(m_downloads + u8("/second.mp4"));
    manager->settings().setDeleteFilesOnRemove(true);
    manager->operations().removeItem(itemOf(*manager, second));
    ASSERT_TRUE(manager->operations().deleteFilesQuestion().has_value());
    EXPECT_EQ(manager->operations().deleteFilesQuestion(), (DeleteFilesQuestion{DeleteFilesQuestion::Scope::oneTask, 1, true}));
    EXPECT_TRUE(QFile::exists(m_downloads + u8("/second.mp4"))) << "nothing deleted before the answer";
    manager->operations().confirmPendingRemoval(true);
    EXPECT_FALSE(QFile::exists(m_downloads + u8("/second.mp4")));
    manager->removeAllItems();
    ASSERT_TRUE(manager->operations().deleteFilesQuestion().has_value());
    EXPECT_EQ(manager->operations().deleteFilesQuestion(), (DeleteFilesQuestion{DeleteFilesQuestion::Scope::allTasks, 1, true}));
    EXPECT_TRUE(rowExists(third));
    manager->operations().confirmPendingRemoval(true);
    EXPECT_TRUE(manager->items().isEmpty());
    EXPECT_FALSE(rowExists(third));
    EXPECT_TRUE(manager->selectedItems().isEmpty());

    // An empty list asks nothing.
    manager->removeAllItems();
    EXPECT_FALSE(manager->operations().deleteFilesQuestion().has_value());
}

// "Remove all" under a filter: it asks, counts what the list shows, and removes those tasks (with
// their files when asked to) and no other, whatever the filter shows by the time of the answer.
TEST_F(DownloadManagerOperationsTest, RemoveAllUnderAFilterRemovesOnlyTheShownTasks) {
    const QStringList names{u8("alpha-1.mp4"), u8("alpha-2.mp4"), u8("beta.mp4"), u8("gamma.mp4")};
    QHash<QString, qint64> ids;
    for (const QString &name : names) {
        ids.insert(name, addTask(u8("paused"), name));
        writeFile(m_downloads + u8("/") + name);
    }
    auto manager = makeManager();
    const auto remaining = [&] {
        QStringList left;
        for (const QString &name : names) {
            if (rowExists(ids[name]) && test::itemIdOf(*manager, ids[name]))
                left << name;
        }
        return left;
    };

    SearchFilters alpha;
    alpha.title = u8("ALPHA");
    manager->setSearchFilters(alpha);
    manager->removeAllItems();
    ASSERT_TRUE(manager->operations().deleteFilesQuestion().has_value());
    EXPECT_EQ(manager->operations().deleteFilesQuestion(), (DeleteFilesQuestion{DeleteFilesQuestion::Scope::shownTasks, 2, false}));
    EXPECT_EQ(manager->operations().pendingRemovalAction(),
              PendingRemovalAction::all(
                  {itemOf(*manager, ids[u8("alpha-2.mp4")]), itemOf(*manager, ids[u8("alpha-1.mp4")])}));
    // The filter cleared before the answer: the question was about the two tasks shown then.
    manager->setSearchFilters({});
    manager->operations().confirmPendingRemoval(true);
    EXPECT_EQ(remaining(), (QStringList{u8("beta.mp4"), u8("gamma.mp4")}));
    for (const QString &name : names)
        EXPECT_EQ(QFile::exists(m_downloads + u8("/") + name), !name.startsWith(u8("alpha"))) << name.toStdString();

    // One task shown, with the setting on: still asked, told it is one and that its files go;
    // cancelled, nothing goes.
    manager->settings().setDeleteFilesOnRemove(true);
    SearchFilters beta;
    beta.fileName = u8("beta");
    manager->setSearchFilters(beta);
    manager->removeAllItems();
    ASSERT_TRUE(manager->operations().deleteFilesQuestion().has_value());
    EXPECT_EQ(manager->operations().deleteFilesQuestion(), (DeleteFilesQuestion{DeleteFilesQuestion::Scope::shownTasks, 1, true}));
    manager->operations().cancelPendingRemoval();
    EXPECT_EQ(remaining(), (QStringList{u8("beta.mp4"), u8("gamma.mp4")}));
    manager->removeAllItems();
    manager->operations().confirmPendingRemoval(false);
    EXPECT_EQ(remaining(), QStringList{u8("gamma.mp4")});
    EXPECT_TRUE(QFile::exists(m_downloads + u8("/beta.mp4"))) << "kept when the answer was the task only";

    // A filter that shows nothing removes nothing and asks nothing.
    SearchFilters none;
    none.site = u8("no such site");
    manager->setSearchFilters(none);
    manager->removeAllItems();
    EXPECT_FALSE(manager->operations().deleteFilesQuestion().has_value());
    EXPECT_EQ(remaining(), QStringList{u8("gamma.mp4")});
}

TEST_F(DownloadManagerOperationsTest, RemovalDeletesWhatBelongsToTheTaskAndNothingElse) {
    const QString d = m_downloads + u8("/");
    const QString elsewhere = env.path(u8("moved"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));

    // A split task: its temporary streams go with it whatever the answer.
    const qint64 split = addTask(u8("paused"), u8("split.mp4"));
    MergeInfo merge;
    merge.audioUrl = u8("http://127.0.0.1/a.m4a");
    merge.videoTmpPath = d + u8(".split_v.tmp");
    merge.audioTmpPath = d + u8(".split_a.tmp");
    merge.finalPath = d + u8("split.mp4");
    ASSERT_TRUE(store().updateMergeInfo(split, toJsonText(merge)));
    ASSERT_TRUE(store().updateTaskStage(split, DownloadTaskStage::downloadingVideo));

    // A finished task whose post-processing moved its file elsewhere.
    const qint64 moved = addTask(u8("completed"), u8("clip.mp4"));
    DownloadPostprocessState state;
    state.stage = DownloadPostprocessStage::completed;
    state.filePath = elsewhere + u8("/clip.mkv");
    ASSERT_TRUE(store().updatePostprocessStateJson(moved, toJsonText(state)));
    // Its cover, which it wrote beside the media.
    ASSERT_TRUE(store().updateThumbnailPath(moved, d + u8("clip.webp")));

    // ... and so does the hidden working file of a download, which may be laid out at full size.
    const QStringList splitFiles{merge.videoTmpPath, merge.audioTmpPath, d + u8(".") + QString::number(split) + u8(".dl")};
    const QStringList keptOfSplit{d + u8("split.mp4"), d + u8("split.mp4.part"), d + u8("split.mp4.ytdl"),
                                  d + u8("split.en.srt")};
    const QStringList movedFiles{elsewhere + u8("/clip.mkv"), elsewhere + u8("/clip.mkv.part"),
                                 elsewhere + u8("/clip.mkv.ytdl"), d + u8("clip.mp4"), d + u8("clip.mp4.part"),
                                 d + u8("clip.mp4.ytdl"), d + u8(".") + QString::number(moved) + u8(".dl"),
                                 d + u8("clip.webp")};
    // A picture of the media's name that the task did not write is the user's.
    const QStringList keptOfMoved{d + u8("clip.en.srt"), d + u8("other.mp4"), d + u8("clip.jpg")};
    for (const QStringList &files : {splitFiles, keptOfSplit, movedFiles, keptOfMoved})
        for (const QString &file : files)
            writeFile(file);
    const QString splitThumbnail = DownloadPostprocessPipeline::thumbnailCachePath(split, env.services().paths.caches);
    const QString movedThumbnail = DownloadPostprocessPipeline::thumbnailCachePath(moved, env.services().paths.caches);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(splitThumbnail).absolutePath()));
    writeFile(splitThumbnail);
    writeFile(movedThumbnail);

    auto manager = makeManager();
    ASSERT_TRUE(test::mergeInfoOf(*manager, split));
    manager->operations().removeItem(itemOf(*manager, split));
    manager->operations().confirmPendingRemoval(false);
    for (const QString &file : splitFiles)
        EXPECT_FALSE(QFile::exists(file)) << file.toStdString();
    for (const QString &file : keptOfSplit)
        EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
    EXPECT_FALSE(test::mergeInfoOf(*manager, split));
    EXPECT_FALSE(test::mediaPhaseOf(*manager, split));
    EXPECT_FALSE(QFile::exists(splitThumbnail)) << "the cached thumbnail goes on every removal";

    manager->operations().removeItem(itemOf(*manager, moved));
    manager->operations().confirmPendingRemoval(true);
    for (const QString &file : movedFiles)
        EXPECT_FALSE(QFile::exists(file)) << file.toStdString();
    for (const QString &file : keptOfMoved)
        EXPECT_TRUE(QFile::exists(file)) << file.toStdString();
    EXPECT_FALSE(QFile::exists(movedThumbnail));
    EXPECT_TRUE(manager->items().isEmpty());
}

TEST_F(DownloadManagerOperationsTest, RevealAndOpenFallBackFromFileToFolderToDownloads) {
    const QString other = env.path(u8("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(other));
    writeFile(other + u8("/here.mp4"));
    const qint64 present = addTask(u8("completed"), u8("here.mp4"));
    ASSERT_TRUE(store().updateCompletion(present, other + u8("/here.mp4"), u8("00")));
    const qint64 folderOnly = addTask(u8("completed"), u8("gone.mp4"));
    ASSERT_TRUE(store().updateCompletion(folderOnly, other + u8("/gone.mp4"), u8("00")));
    const qint64 nothing = addTask(u8("completed"), u8("lost.mp4"));
    ASSERT_TRUE(store().updateCompletion(nothing, env.path(u8("no/such/folder/lost.mp4")), u8("00")));
    auto manager = makeManager();
    const auto item = [&](qint64 id) { return *manager->itemsModel()->item(itemOf(*manager, id)); };
    EXPECT_EQ(manager->operations().resolvedOutputPath(item(present)), other + u8("/here.mp4"));

    // No file manager answers here: revealing a file opens its folder.
    const QStringList expected{other + u8("/here.mp4"), other, other, m_downloads};
    manager->operations().openDownloadedFile(item(present));
    ASSERT_TRUE(test::waitUntil([&] { return env.openedPaths().size() == 1; }));
    manager->operations().showItemInFinder(item(present));
    ASSERT_TRUE(test::waitUntil([&] { return env.openedPaths().size() == 2; }));
    manager->operations().openDownloadedFile(item(folderOnly));
    ASSERT_TRUE(test::waitUntil([&] { return env.openedPaths().size() == 3; }));
    manager->operations().showItemInFinder(item(nothing));
    ASSERT_TRUE(test::waitUntil([&] { return env.openedPaths().size() == 4; }));
    EXPECT_EQ(env.openedPaths(), expected);
}

// A desktop that can open nothing (no file manager, and no xdg-open or none that finds a
// program for the path) is told to the user, with which of the two it was.
TEST_F(DownloadManagerOperationsTest, ADesktopThatOpensNothingIsReported) {
    writeFile(m_downloads + u8("/here.mp4"));
    const qint64 present = addTask(u8("completed"), u8("here.mp4"));
    ASSERT_TRUE(store().updateCompletion(present, m_downloads + u8("/here.mp4"), u8("00")));
    const struct {
        const char *name;
        QString opener;
        bool openerMissing;
    } cases[] = {
        {"no opener", env.path(u8("no-such-opener")), true},
        // xdg-open's answer when no program takes the path.
        {"no program for the path", env.writeBinScript(u8("finds-nothing"), u8("exit 3\n")), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        env.services().workspace = platform::makeFreedesktopWorkspace(QString(), c.opener);
        auto manager = makeManager();
        QSignalSpy failures(&manager->operations(), &TaskOperations::openFailed);
        const DownloadItem item = *manager->itemsModel()->item(itemOf(*manager, present));
        manager->operations().openDownloadedFile(item);
        ASSERT_TRUE(test::waitUntil([&] { return failures.size() == 1; }));
        manager->operations().showItemInFinder(item);
        ASSERT_TRUE(test::waitUntil([&] { return failures.size() == 2; }));
        EXPECT_EQ(failures.at(0).at(0).toString(), m_downloads + u8("/here.mp4"));
        // Shown in its folder: the folder is what did not open.
        EXPECT_EQ(failures.at(1).at(0).toString(), m_downloads);
        for (const QList<QVariant> &failure : failures)
            EXPECT_EQ(failure.at(1).toBool(), c.openerMissing);
    }
}

} // namespace
} // namespace tarvio
