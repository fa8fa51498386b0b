// The task-to-download book on its own: which bindings reach the settings store, and how a
// temporary id's binding and metadata wait move to the stored id.
#include "torrent/aria2c_task_book.h"

#include "platform/settings_store.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarvio {
namespace {

// Drives the book through binding, moving and forgetting while looking at the settings store
// behind it, which shows what is held in memory only and what outlives the book. The fixture
// shares one in-memory store between itself and its book, so a test can plant keys the book did
// not write, or open a second book on the same store as a later run would. Many calls depend on
// earlier ones: a binding must exist before it is moved, and dropping a GID to look it up also
// removes the binding.
class Aria2cTaskBookTest : public ::testing::Test {
protected:
    // Reads the store directly and not through the book. A missing key gives nothing, which stays
    // distinct from a key with an empty value.
    std::optional<QString> stored(qint64 taskId) const {
        const auto value = m_settings->value(Aria2cTaskBook::gidSettingsKey(taskId));
        if (!value)
            return std::nullopt;
        return value->toString();
    }

    // Must be declared before the book: members are initialised in this order, and the book is
    // built from this pointer.
    std::shared_ptr<platform::SettingsStore> m_settings = platform::makeMemorySettingsStore();
    Aria2cTaskBook m_book{m_settings};
};

TEST_F(Aria2cTaskBookTest, OnlyStoredIdsReachTheSettingsStoreAndEveryKeyCanBeCleared) {
    EXPECT_EQ(Aria2cTaskBook::gidSettingsKey(42), QStringLiteral("aria2c_gid_42"));
    EXPECT_EQ(Aria2cTaskBook::gidSettingsKey(-3), QStringLiteral("aria2c_gid_-3"));

    // The boundary is between 0 and 1: ids from 1 up are written to the store, while 0 and
    // negative ids are bound in memory only.
    const struct {
        qint64 taskId;
        bool stored;
    } cases[] = {{-3, false}, {0, false}, {1, true}, {42, true}};
    for (const auto &c : cases) {
        m_book.bind(c.taskId, QStringLiteral("g%1").arg(c.taskId));
        EXPECT_EQ(m_book.gidOf(c.taskId), QStringLiteral("g%1").arg(c.taskId)) << c.taskId;
        EXPECT_EQ(stored(c.taskId).has_value(), c.stored) << c.taskId;
    }

    // A key of a temporary id (left by an older version) goes with the binding.
    m_settings->setValue(Aria2cTaskBook::gidSettingsKey(-3), QStringLiteral("old"));
    m_book.clear(-3, QStringLiteral("g-3"));
    EXPECT_FALSE(stored(-3));
    EXPECT_FALSE(m_book.isBound(-3));
    // No GID is given here, so the book has to find g42 itself to remove the reverse entry checked
    // below.
    m_book.clear(42, std::nullopt);
    EXPECT_FALSE(stored(42));
    EXPECT_FALSE(m_book.isBound(42));
    EXPECT_FALSE(m_book.dropGid(QStringLiteral("g42")));  // its reverse entry went too
}

TEST_F(Aria2cTaskBookTest, RemapMovesBindingKeyAndTheWaitWithItsStartTime) {
    // A fixed time in the past, so a wait restarted by the move would show a different start.
    const QDateTime began = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    m_book.bind(-1, QStringLiteral("g1"));
    m_book.enterMetadataWait(-1, began, false);
    ASSERT_TRUE(m_book.markResolving(-1));
    // Binding -1 wrote no key, so one is planted to show that the move deletes it.
    m_settings->setValue(Aria2cTaskBook::gidSettingsKey(-1), QStringLiteral("stale"));

    m_book.remap(-1, 12);
    EXPECT_FALSE(m_book.isBound(-1));
    EXPECT_EQ(m_book.gidOf(12), QStringLiteral("g1"));
    EXPECT_EQ(stored(12), QStringLiteral("g1"));
    EXPECT_FALSE(stored(-1));
    // The wait and its start arrive under the new id, but the resolving mark set above does not
    // come along.
    const auto wait = m_book.metadataWait(12);
    EXPECT_TRUE(wait.pending);
    EXPECT_EQ(wait.since, began);
    EXPECT_FALSE(wait.resolving);
    EXPECT_FALSE(m_book.metadataWait(-1).pending);
    // The GID now names the stored task.
    EXPECT_EQ(m_book.dropGid(QStringLiteral("g1")), 12);
}

// Each row starts from task 5 bound to "g" with its key stored. An unbind after completion keeps
// the key, by which a later session restore can find the finished download; clearing or dropping
// the GID removes both.
TEST_F(Aria2cTaskBookTest, OperationsThatForgetABindingKeepOrDropItsKeyAsTheyShould) {
    const struct {
        const char *name;
        std::function<void(Aria2cTaskBook &)> act;
        bool bound;
        // Tells only that a key is present, not what it holds; the move after the loop checks the
        // value.
        bool keyStays;
    } cases[] = {
        {"unbind (completion)", [](Aria2cTaskBook &b) { b.unbind(5, QStringLiteral("g")); }, false, true},
        {"unbind if bound to it", [](Aria2cTaskBook &b) { EXPECT_TRUE(b.unbindIfBoundTo(5, QStringLiteral("g"))); }, false,
         true},
        {"unbind if bound to another", [](Aria2cTaskBook &b) { EXPECT_FALSE(b.unbindIfBoundTo(5, QStringLiteral("x"))); },
         true, true},
        {"forget the GID (metadata failure)", [](Aria2cTaskBook &b) { b.forgetGid(5, QStringLiteral("g")); }, false, true},
        {"clear", [](Aria2cTaskBook &b) { b.clear(5, QStringLiteral("g")); }, false, false},
        {"drop the GID (info-hash sweep)", [](Aria2cTaskBook &b) { EXPECT_EQ(b.dropGid(QStringLiteral("g")), 5); }, false,
         false},
        {"move to the content GID", [](Aria2cTaskBook &b) { b.moveToGid(5, QStringLiteral("g"), QStringLiteral("c")); }, true,
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new store and book per row, so a key left by one operation cannot satisfy the check of
        // the next.
        auto settings = platform::makeMemorySettingsStore();
        Aria2cTaskBook book(settings);
        book.bind(5, QStringLiteral("g"));
        c.act(book);
        EXPECT_EQ(book.isBound(5), c.bound);
        EXPECT_EQ(settings->value(Aria2cTaskBook::gidSettingsKey(5)).has_value(), c.keyStays);
    }

    // A move stores the new GID and forgets the old one.
    m_book.bind(5, QStringLiteral("g"));
    m_book.moveToGid(5, QStringLiteral("g"), QStringLiteral("c"));
    EXPECT_EQ(stored(5), QStringLiteral("c"));
    // The old GID no longer leads to task 5, so a late event for it could not undo the new
    // binding.
    EXPECT_FALSE(m_book.dropGid(QStringLiteral("g")));
}

TEST_F(Aria2cTaskBookTest, ForgetGivesWhatItKnewAndEndsTheWait) {
    m_book.bind(7, QStringLiteral("g7"));
    m_book.enterMetadataWait(7, QDateTime::currentDateTimeUtc(), false);
    // Task 8 has a key but no binding in this book, the state found after a start before anything
    // is restored.
    m_settings->setValue(Aria2cTaskBook::gidSettingsKey(8), QStringLiteral("only-stored"));

    // The answer keeps the two sources apart: mapped is the binding in memory, stored is the key
    // in the settings. Both are returned though the call removes them, so this is the last chance
    // to learn them.
    const auto bound = m_book.forget(7);
    EXPECT_EQ(bound.mapped, QStringLiteral("g7"));
    EXPECT_EQ(bound.stored, QStringLiteral("g7"));
    EXPECT_FALSE(m_book.metadataWait(7).pending);
    EXPECT_FALSE(stored(7));

    const auto keyOnly = m_book.forget(8);
    EXPECT_FALSE(keyOnly.mapped);
    EXPECT_EQ(keyOnly.stored, QStringLiteral("only-stored"));
    EXPECT_FALSE(stored(8));

    // An id the book does not know gives empty answers and is no error.
    const auto nothing = m_book.forget(9);
    EXPECT_FALSE(nothing.mapped);
    EXPECT_FALSE(nothing.stored);
}

// The files found before a download: a temporary id's move to the stored id and reach the
// settings store there, where a later book finds them; a cancel forgets them with the torrent
// the engine kept.
TEST_F(Aria2cTaskBookTest, FilesFoundBeforeFollowTheTaskToItsStoredIdAndAcrossBooks) {
    const QStringList found{QStringLiteral("/d/pack/b.bin"), QStringLiteral("/d/pack/c.bin")};
    m_book.setFilesFoundBefore(-1, found);
    m_book.setKeptTorrent(-1, QStringLiteral("/state/torrents/ab.torrent"));
    EXPECT_EQ(m_book.filesFoundBefore(-1), found);
    EXPECT_FALSE(m_settings->value(Aria2cTaskBook::foundBeforeSettingsKey(-1)));

    // Moves both notes made under -1. The file list is written to the store at this point, as 12
    // is a stored id.
    m_book.remap(-1, 12);
    EXPECT_TRUE(m_book.filesFoundBefore(-1).isEmpty());
    // A second book on the same store has no memory of the calls above, so it can have the list
    // only from the settings.
    EXPECT_EQ(Aria2cTaskBook(m_settings).filesFoundBefore(12), found);

    const auto forgotten = m_book.forget(12);
    EXPECT_EQ(forgotten.keptTorrent, QStringLiteral("/state/torrents/ab.torrent"));
    EXPECT_TRUE(m_book.filesFoundBefore(12).isEmpty());
    EXPECT_TRUE(Aria2cTaskBook(m_settings).filesFoundBefore(12).isEmpty());

    // An empty list takes them off the record.
    m_book.setFilesFoundBefore(13, found);
    // The key itself is removed; an empty list is not written in its place.
    m_book.setFilesFoundBefore(13, {});
    EXPECT_FALSE(m_settings->value(Aria2cTaskBook::foundBeforeSettingsKey(13)));
}

TEST_F(Aria2cTaskBookTest, ARestartPutsBackOnlyTheBindingsThatWentMissing) {
    m_book.bind(1, QStringLiteral("a"));
    m_book.bind(2, QStringLiteral("b"));
    // Remembers {1: a, 2: b}. The steps below then lose the first binding and change the second.
    m_book.keepBindingsForRestart();
    m_book.unbind(1, QStringLiteral("a"));
    m_book.bind(2, QStringLiteral("b2"));
    // Fills gaps only: task 1 gets "a" back, while task 2 keeps "b2", because the newer binding
    // outranks the remembered one.
    m_book.putBackKeptBindings();
    EXPECT_EQ(m_book.bindings(), (std::map<qint64, QString>{{1, QStringLiteral("a")}, {2, QStringLiteral("b2")}}));
}

TEST_F(Aria2cTaskBookTest, AnAddedTorrentKeepsAnEarlierStartOfItsWait) {
    const QDateTime first = QDateTime::fromSecsSinceEpoch(1000, Qt::UTC);
    const QDateTime later = QDateTime::fromSecsSinceEpoch(2000, Qt::UTC);
    m_book.enterMetadataWait(3, first, false);
    // With true the start stays at 1000 although 2000 is offered; with false, further down, the
    // same offer replaces it.
    m_book.enterMetadataWait(3, later, true);
    EXPECT_EQ(m_book.metadataWait(3).since, first);
    m_book.enterMetadataWait(3, later, false);
    EXPECT_EQ(m_book.metadataWait(3).since, later);

    // Stopping the daemon drops the start times and resolution marks; the waits stay.
    ASSERT_TRUE(m_book.markResolving(3));
    // The mark can be taken once: the second attempt is refused, so one resolution runs at a time
    // for a task.
    EXPECT_FALSE(m_book.markResolving(3));
    m_book.forgetMetadataWaitTimes();
    const auto wait = m_book.metadataWait(3);
    EXPECT_TRUE(wait.pending);
    EXPECT_FALSE(wait.since);
    EXPECT_FALSE(wait.resolving);
}

} // namespace
} // namespace tarvio
