// What the session restore decides from one snapshot of aria2's lists, the task book and the task
// store: which tasks get which download back, which keys go, what completed while the
// application was closed and which magnets are added again.
#include "torrent/aria2c_session_restore_plan.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tarvio {
namespace {

using namespace aria2c_session_restore;
using Status = Aria2cRPCClient::DownloadStatus;

// Feeds hand-built snapshots to plan() and compares the steps it returns, so no daemon, settings
// store or database takes part. Two builders make the snapshot's aria2 downloads and magnet tasks
// with fixed sizes and links, and the table pairs each snapshot with its full list of steps. The
// comparison covers order as well as content, so a change in the sequence of steps fails a case
// even if the same steps remain.
const QString kHashA = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
const QString kHashB = QStringLiteral("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");

// Both lengths are 100 whatever the state, so even an "active" or "error" download looks fully
// transferred. A case therefore tests the decision by state, not by byte counts.
Status download(const QString &gid, const char *state, const QString &hash = {},
                std::initializer_list<const char *> files = {}, const QString &followedBy = {}) {
    Status status;
    status.gid = gid;
    status.status = QString::fromLatin1(state);
    status.totalLength = QStringLiteral("100");
    status.completedLength = QStringLiteral("100");
    if (!hash.isEmpty())
        status.infoHash = hash.toUpper();  // aria2's case is not the link's
    // Without paths the optional list stays unset, as in a reply that has no files member, which
    // is not the same as an empty list.
    if (files.size() > 0) {
        // The optional must hold a list before append() can reach through it.
        status.files = QList<Aria2cRPCClient::FileInfo>{};
        for (const char *path : files)
            status.files->append({QStringLiteral("1"), QString::fromUtf8(path), QStringLiteral("100"), {}, {}});
    }
    if (!followedBy.isEmpty())
        status.followedBy = QStringList{followedBy};
    return status;
}

// The empty name and zero size are the defaults, so a task can be matched by name or size only
// where a case sets them; the others rely on the hash in the link.
DownloadTaskRecord magnet(qint64 id, const QString &hash, const char *state = "downloading", const char *fileName = "",
                          qint64 fileSize = 0) {
    DownloadTaskRecord task;
    task.id = id;
    task.siteName = QStringLiteral("magnet");
    // Holds the hash in lower case while download() gives it in upper case, so a match by hash
    // works only if the comparison ignores case.
    task.url = QStringLiteral("magnet:?xt=urn:btih:%1&dn=x").arg(hash);
    task.status = QString::fromLatin1(state);
    task.fileName = QString::fromUtf8(fileName);
    task.fileSize = fileSize;
    return task;
}

// Serves the failure message only; the comparison itself uses the steps' own equality. A missing
// stored key is shown as "-", and the wait flag as 0 or 1.
std::string describe(const QList<Step> &steps) {
    QStringList out;
    // Each step is a variant, so the branches try its alternatives in turn. A kind of step added
    // later needs its own branch, or it leaves no trace in the message.
    for (const Step &step : steps) {
        if (const auto *forget = std::get_if<ForgetStoredGid>(&step))
            out << QStringLiteral("forget(%1,%2)").arg(forget->taskId).arg(forget->gid);
        else if (const auto *bind = std::get_if<Bind>(&step))
            out << QStringLiteral("bind(%1,%2,stored=%3,wait=%4)")
                       .arg(bind->taskId)
                       .arg(bind->gid, bind->storedGid.value_or(QStringLiteral("-")))
                       .arg(bind->waitForMetadata);
        else if (const auto *finished = std::get_if<ReportFinished>(&step))
            out << QStringLiteral("finished(%1,%2)").arg(finished->taskId).arg(finished->status.gid);
        else if (const auto *add = std::get_if<AddMagnetAgain>(&step))
            out << QStringLiteral("add(%1)").arg(add->taskId);
    }
    return out.join(QStringLiteral(" ")).toStdString();
}

// Covers the order of preference: a stored key first, then the hash, then name and size, then the
// name alone.
TEST(Aria2cSessionRestorePlanTest, DecidesEachTasksDownloadFromOneSnapshot) {
    const QString g1 = QStringLiteral("0000000000000001");
    const QString g2 = QStringLiteral("0000000000000002");
    const QString g3 = QStringLiteral("0000000000000003");
    const struct Case {
        const char *name;
        // The five parts are, in order, the downloads still in aria2's queue, its stopped ones,
        // the stored keys, the current bindings and the tasks. Keys and bindings are pairs of task
        // id and GID.
        Aria2cSessionSnapshot snapshot;
        // Bind takes the task, the GID to bind, the key it was found by and the metadata wait.
        // When stored g1 is followed by g2 the step is {5, g2, g1, false}: the new GID beside the
        // old key. In the last case task 7 loses its unknown key, task 8 gets g1 by hash and
        // waits, and only task 6 is added again, since 7 is paused.
        QList<Step> expected;
    } cases[] = {
        {"a stored key of a running download binds it",
         {{download(g1, "paused")}, {}, {{5, g1}}, {}, {}},
         {Bind{5, g1, g1, false}}},
        {"a stored key of a download that completed binds it",
         {{}, {download(g1, "complete")}, {{5, g1}}, {}, {}},
         {Bind{5, g1, g1, false}}},
        {"a stored key of a metadata download binds the content aria2 followed it with",
         {{download(g2, "active")}, {download(g1, "complete", {}, {}, g2)}, {{5, g1}}, {}, {}},
         {Bind{5, g2, g1, false}}},
        {"a stored key of a failed or unknown download is forgotten, with the binding it had",
         {{}, {download(g1, "error")}, {{5, g1}, {6, g2}}, {{5, g1}}, {}},
         {ForgetStoredGid{5, g1}, ForgetStoredGid{6, g2}}},
        {"an unnamed download goes to the magnet of its hash, the oldest where several share it",
         {{download(g1, "active", kHashA, {"/d/movie.mkv"})}, {}, {}, {}, {magnet(9, kHashA), magnet(4, kHashA)}},
         {Bind{4, g1, std::nullopt, false}}},
        {"a download of placeholders waits for its file list",
         {{download(g1, "active", kHashA, {"/d/[METADATA]x"})}, {}, {}, {}, {magnet(4, kHashA)}},
         {Bind{4, g1, std::nullopt, true}}},
        {"without a hash, name and size match before the name alone",
         {{download(g1, "waiting", {}, {"/d/[METADATA]x", "/d/movie.mkv"})},
          {},
          {},
          {},
          {magnet(3, kHashA, "paused", "movie.mkv", 7), magnet(4, kHashB, "paused", "movie.mkv", 100)}},
         {Bind{4, g1, std::nullopt, false}}},
        {"a name two tasks share, or a placeholder name, matches nothing",
         {{download(g1, "waiting", {}, {"/d/movie.mkv"}), download(g2, "waiting", {}, {"/d/[METADATA]x"})},
          {},
          {},
          {},
          {magnet(3, kHashA, "paused", "movie.mkv"), magnet(4, kHashB, "paused", "movie.mkv")}},
         {}},
        {"a task that has its download keeps it; a download bound already is not matched again",
         {{download(g1, "active", kHashA), download(g2, "active", kHashA)}, {}, {{4, g1}}, {}, {magnet(4, kHashA)}},
         {Bind{4, g1, g1, false}}},
        {"a download that completed while closed completes its unfinished task once",
         {{},
          {download(g1, "complete", kHashA), download(g2, "complete", kHashA), download(g3, "complete", kHashB)},
          {},
          {},
          {magnet(4, kHashA, "paused"), magnet(5, kHashB, "completed")}},
         {ReportFinished{4, download(g1, "complete", kHashA)}}},
        {"a finished metadata download gives its listed content to the magnet whose link holds its hash",
         {{download(g2, "paused")}, {download(g1, "complete", kHashA, {}, g2)}, {}, {}, {magnet(4, kHashA)}},
         {Bind{4, g2, std::nullopt, false}}},
        {"content that failed is not bound",
         {{}, {download(g1, "complete", kHashA, {}, g2), download(g2, "error", kHashA)}, {}, {}, {magnet(4, kHashA, "paused")}},
         {}},
        {"a running magnet aria2 no longer has is added again; a paused one or one aria2 has is not",
         {{download(g1, "paused", kHashB, {"/d/[METADATA]x"})},
          {},
          {{7, g3}},
          {},
          {magnet(6, kHashA, "waiting"), magnet(7, kHashA, "paused"), magnet(8, kHashB, "downloading")}},
         {ForgetStoredGid{7, g3}, Bind{8, g1, std::nullopt, true}, AddMagnetAgain{6, magnet(6, kHashA).url}}},
    };
    for (const Case &c : cases) {
        // Runs before the check so that the same result is both compared and printed. The check is
        // not fatal, so one run reports every case that differs.
        const QList<Step> steps = plan(c.snapshot);
        EXPECT_EQ(steps, c.expected) << c.name << "\n  got:      " << describe(steps)
                                     << "\n  expected: " << describe(c.expected);
    }
}

} // namespace
} // namespace tarvio
