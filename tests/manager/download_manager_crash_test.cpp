// The manager is killed (SIGKILL) at random moments while it downloads a file in one stream, a
// file in parallel ranges, an HLS stream, and while it post-processes; after each start it goes
// on from what is on disk, and in the end every task is completed with exactly the source's
// content: nothing lost, nothing twice.
//
// The number of kills and the seed of the moments are settings of the test, so that a longer
// soak can run by hand: TARVIO_CRASH_KILLS (default 20) and TARVIO_CRASH_SEED (default fixed).
#include "extractor/real_extractor_fixture.h"
#include "platform/child_process.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "storage/database_manager.h"
#include "support/files.h"
#include "support/wait.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <thread>

namespace tarvio {
namespace {

using namespace std::chrono_literals;
using platform::ChildProcess;
using test::u8;

int setting(const char *name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok ? value : fallback;
}

// The packets of each kind of stream in a media file, as ffprobe counts them.
std::map<QString, int> packetCounts(const QString &path) {
    ChildProcess ffprobe(u8("ffprobe"), {u8("-v"), u8("error"), u8("-count_packets"), u8("-show_entries"),
                                        u8("stream=codec_type,nb_read_packets"), u8("-of"), u8("json"), path});
    std::map<QString, int> counts;
    if (!ffprobe.start() || !ffprobe.waitForExit(60s) || !ffprobe.exitStatus().succeeded())
        return counts;
    for (const QJsonValue &stream : QJsonDocument::fromJson(ffprobe.stdoutData()).object().value(u8("streams")).toArray()) {
        const QJsonObject object = stream.toObject();
        counts[object.value(u8("codec_type")).toString()] += object.value(u8("nb_read_packets")).toString().toInt();
    }
    return counts;
}

// What the program printed about the tasks since it started.
struct Reading {
    std::map<qint64, QString> first;   // id -> "status stage bytes", as the start found it
    std::map<qint64, QString> status;  // id -> "status stage bytes", the latest
    std::map<qint64, QString> done;    // id -> file
};

class DownloadManagerCrashTest : public test::RealExtractorTest {
protected:
    void SetUp() override {
        RealExtractorTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(m_dir.isValid());
        for (const char *sub : {"home", "data", "config", "cache", "downloads", "media"})
            ASSERT_TRUE(QDir().mkpath(m_dir.filePath(QLatin1String(sub))));
        m_media = m_dir.filePath(u8("media"));
        m_downloads = m_dir.filePath(u8("downloads"));

        // A 3 MB file (one stream) and a 12 MB file (parallel ranges), each taking a minute.
        // A longer soak gets more work to kill: twenty kills' worth for every twenty kills.
        const int scale = std::max(1, setting("TARVIO_CRASH_KILLS", 20) / 20);
        m_seq = test::patternBytes(scale * 3 * 1024 * 1024 + 17).mid(1);
        m_par = test::patternBytes(scale * 12 * 1024 * 1024 + 5).mid(3);
        ASSERT_TRUE(test::writeFile(m_media + u8("/seq.bin"), m_seq));
        ASSERT_TRUE(test::writeFile(m_media + u8("/par.bin"), m_par));
        serve(u8("/seq.bin"), m_media + u8("/seq.bin"), 50 * 1024);
        serve(u8("/par.bin"), m_media + u8("/par.bin"), 70 * 1024);

        // A 20 s clip: as 20 one-second HLS segments, and as DASH with separate audio (merged by
        // the post-processing), each segment taking one and a half seconds.
        const QStringList encode{u8("-c:v"), u8("libx264"), u8("-g"), u8("10"), u8("-pix_fmt"), u8("yuv420p"),
                                 u8("-c:a"), u8("aac"), u8("-b:a"), u8("32k")};
        test::ffmpeg(m_media, QStringList{u8("-f"), u8("lavfi"), u8("-i"), u8("testsrc=size=64x48:rate=10:duration=%1").arg(20 * scale),
                                          u8("-f"), u8("lavfi"), u8("-i"), u8("sine=frequency=440:duration=%1").arg(20 * scale)} +
                                  encode + QStringList{u8("-shortest"), u8("-movflags"), u8("+faststart"), u8("clip.mp4")});
        ASSERT_TRUE(QDir(m_media).mkpath(u8("hls")) && QDir(m_media).mkpath(u8("dash")));
        test::ffmpeg(m_media, {u8("-i"), u8("clip.mp4"), u8("-c"), u8("copy"), u8("-f"), u8("hls"), u8("-hls_time"), u8("1"),
                               u8("-hls_playlist_type"), u8("vod"), u8("-hls_segment_filename"), u8("hls/seg%d.ts"),
                               u8("hls/index.m3u8")});
        test::ffmpeg(m_media, {u8("-i"), u8("clip.mp4"), u8("-c"), u8("copy"), u8("-f"), u8("dash"), u8("-seg_duration"),
                               u8("1"), u8("-use_template"), u8("1"), u8("-use_timeline"), u8("1"), u8("dash/manifest.mpd")});
        ASSERT_FALSE(HasFatalFailure());
        m_server.serveBytes(u8("/hls/master.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=64x48,"
                                                    "CODECS=\"avc1.64000a,mp4a.40.2\"\nindex.m3u8\n");
        QDirIterator it(m_media, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            const QString relative = QDir(m_media).relativeFilePath(file);
            if (relative.startsWith(u8("hls/")) || relative.startsWith(u8("dash/"))) {
                const bool segment = file.endsWith(u8(".ts")) || file.endsWith(u8(".m4s"));
                serve(u8("/") + relative, file, segment ? std::max<qint64>(1024, QFileInfo(file).size() * 2 / 3) : 0);
            }
        }
        ASSERT_TRUE(m_server.start());
        // ffmpeg behind a second's pause: a merge or post-processing step on a clip this small
        // would otherwise end between two looks at the program's state, and no kill could be
        // aimed at it however the machine is loaded.
        const QString ffmpeg = QStandardPaths::findExecutable(u8("ffmpeg"));
        ASSERT_FALSE(ffmpeg.isEmpty());
        const QString wrapper = m_dir.filePath(u8("bin/ffmpeg"));
        ASSERT_TRUE(test::writeFile(wrapper, QStringLiteral("#!/bin/sh\nsleep 1\nexec '%1' \"$@\"\n").arg(ffmpeg).toUtf8()));
        ASSERT_TRUE(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // The streams are a site of their own, as a user's site manifest describes it.
        ASSERT_TRUE(test::writeFile(m_dir.filePath(u8("data/Tarvio/Plugins/local.tarvio-plugin.json")), R"({
            "siteKey": "localstreams", "displayName": "Local streams",
            "routes": [{"routeKey": "stream", "domains": ["127.0.0.1"], "pathPrefixes": ["/hls/", "/dash/"],
                        "priority": 10}]})"));
    }

    void serve(const QString &path, const QString &file, qint64 bytesPerSecond) {
        test::TestResponse response;
        response.filePath = file;
        response.contentType = test::contentTypeFor(file);
        response.bytesPerSecond = bytesPerSecond;
        m_server.serve(path, response);
    }

    // The program on this test's folders, as the application runs for this user.
    std::unique_ptr<ChildProcess> program(const QStringList &arguments) {
        auto child = std::make_unique<ChildProcess>(platform::executableDir() + u8("/tarvio_manager_program"), arguments);
        child->setEnvironmentValue(u8("HOME"), m_dir.filePath(u8("home")));
        child->setEnvironmentValue(u8("PATH"), m_dir.filePath(u8("bin")) + u8(":") + qEnvironmentVariable("PATH"));
        child->setEnvironmentValue(u8("XDG_DATA_HOME"), m_dir.filePath(u8("data")));
        child->setEnvironmentValue(u8("XDG_CONFIG_HOME"), m_dir.filePath(u8("config")));
        child->setEnvironmentValue(u8("XDG_CACHE_HOME"), m_dir.filePath(u8("cache")));
        child->unsetEnvironmentValue(u8("DBUS_SESSION_BUS_ADDRESS"));
        child->setOutputToFile(ChildProcess::Channel::Stdout, m_dir.filePath(u8("out.txt")));
        child->setOutputToFile(ChildProcess::Channel::Stderr, m_dir.filePath(u8("log.txt")), ChildProcess::FileMode::Append);
        return child;
    }

    Reading read() const {
        QFile file(m_dir.filePath(u8("out.txt")));
        Reading reading;
        if (!file.open(QIODevice::ReadOnly))
            return reading;
        for (const QByteArray &raw : file.readAll().split('\n')) {
            const QStringList words = QString::fromUtf8(raw).split(QLatin1Char(' '));
            if (words.size() == 5 && words[0] == u8("status")) {
                const QString state = words.mid(2).join(QLatin1Char(' '));
                reading.first.try_emplace(words[1].toLongLong(), state);
                reading.status[words[1].toLongLong()] = state;
            }
            else if (words.size() >= 3 && words[0] == u8("done"))
                reading.done[words[1].toLongLong()] = words.mid(2).join(QLatin1Char(' '));
        }
        return reading;
    }

    QString log() const {
        QFile file(m_dir.filePath(u8("log.txt")));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll().right(6000)) : QString();
    }

    QTemporaryDir m_dir;
    test::TestHttpServer m_server;
    QString m_media;
    QString m_downloads;
    QByteArray m_seq;
    QByteArray m_par;
};

TEST_F(DownloadManagerCrashTest, EveryTaskEndsWithTheSourceContentWhereverItWasKilled) {
    const int kills = setting("TARVIO_CRASH_KILLS", 20);
    const int seed = setting("TARVIO_CRASH_SEED", 20261216);
    std::printf("crash test: %d kills, seed %d\n", kills, seed);
    QRandomGenerator random{quint32(seed)};

    // The tasks, added the way the window adds them.
    const QStringList inputs{m_server.url(u8("/seq.bin")).toString(), m_server.url(u8("/par.bin")).toString(),
                             m_server.url(u8("/hls/master.m3u8")).toString(),
                             m_server.url(u8("/dash/manifest.mpd")).toString()};
    {
        auto adder = program(QStringList{u8("add"), m_downloads} + inputs);
        ASSERT_TRUE(adder->start());
        ASSERT_TRUE(adder->waitForExit(120s)) << log().toStdString();
        ASSERT_EQ(adder->exitStatus().exitCode, 0) << log().toStdString();
    }
    std::map<QString, qint64> taskOf;
    {
        QFile file(m_dir.filePath(u8("out.txt")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        for (const QByteArray &raw : file.readAll().split('\n')) {
            const QStringList words = QString::fromUtf8(raw).split(QLatin1Char(' '));
            if (words.size() == 3 && words[0] == u8("task"))
                taskOf[words[2]] = words[1].toLongLong();
        }
    }
    ASSERT_EQ(taskOf.size(), std::size_t(inputs.size())) << log().toStdString();
    const qint64 seqTask = taskOf[inputs[0]], parTask = taskOf[inputs[1]], hlsTask = taskOf[inputs[2]],
                 dashTask = taskOf[inputs[3]];

    // Each kill aims at one phase in turn, at a random moment inside it; a phase that is over
    // gives way to a kill at a random moment.
    enum Phase { sequential, parallel, hls, postprocessing, anyMoment };
    const char *phaseNames[] = {"one stream", "parallel ranges", "hls", "post-processing", "any moment"};
    const auto inPhase = [&](const Reading &reading, Phase phase) {
        // Downloading, with bytes gained since this start.
        const auto downloading = [&](qint64 id) {
            const auto it = reading.status.find(id);
            if (it == reading.status.end() || !it->second.startsWith(u8("downloading downloading")))
                return false;
            const auto bytes = [](const QString &state) { return state.section(QLatin1Char(' '), 2).toLongLong(); };
            return bytes(it->second) > bytes(reading.first.at(id));
        };
        switch (phase) {
        case sequential: return downloading(seqTask);
        case parallel: return downloading(parTask);
        case hls: return downloading(hlsTask);
        case postprocessing:
            return std::any_of(reading.status.begin(), reading.status.end(), [](const auto &entry) {
                return entry.second.contains(u8(" merging ")) || entry.second.contains(u8(" postProcessing "));
            });
        case anyMoment: return true;
        }
        return false;
    };
    // A download phase can still come while its task has not finished downloading; post-processing
    // while any task is not completed.
    const auto possible = [&](const Reading &reading, Phase phase) {
        const auto open = [&](qint64 id, bool downloadOnly) {
            const auto it = reading.status.find(id);
            if (it == reading.status.end())
                return true;
            if (downloadOnly)
                return it->second.startsWith(u8("downloading downloading")) || it->second.startsWith(u8("waiting"));
            return !it->second.startsWith(u8("completed"));
        };
        switch (phase) {
        case sequential: return open(seqTask, true);
        case parallel: return open(parTask, true);
        case hls: return open(hlsTask, true);
        default: return open(seqTask, false) || open(parTask, false) || open(hlsTask, false) || open(dashTask, false);
        }
    };
    std::map<int, int> killsIn;
    // Phases that were over before a kill could land in them (how soon depends on the machine),
    // and whether every task finished before the last kill.
    std::set<int> passed;
    bool finishedEarly = false;
    int aim = 0;
    for (int kill = 0; kill < kills; ++kill) {
        const Reading before = read();
        Phase phase = anyMoment;
        for (int tried = 0; tried < 4 && phase == anyMoment; ++tried, ++aim) {
            if (possible(before, Phase(aim % 4)))
                phase = Phase(aim % 4);
            else if (killsIn[aim % 4] == 0)
                passed.insert(aim % 4);
        }
        if (phase == anyMoment) {
            finishedEarly = true;
            break;
        }
        auto runner = program({u8("run")});
        ASSERT_TRUE(runner->start());
        // Until the program is inside the phase, or the phase can no longer come (its task went
        // past it meanwhile); the deadline only guards against a program that hangs.
        bool exited = false;
        bool reached = false;
        const bool settled = test::waitUntil(
            [&] {
                exited = !runner->isRunning();
                const Reading now = read();
                reached = inPhase(now, phase);
                return exited || reached || !possible(now, phase);
            },
            300s);
        ASSERT_TRUE(settled) << "the program neither reached " << phaseNames[phase] << " nor went past it\n"
                             << log().toStdString();
        if (!reached) {
            if (killsIn[phase] == 0)
                passed.insert(phase);
            phase = anyMoment;
        }
        if (exited) {
            // Everything finished before this kill: the soak is over.
            ASSERT_EQ(runner->exitStatus().exitCode, 0) << log().toStdString();
            finishedEarly = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random.bounded(phase == anyMoment ? 600 : 400)));
        runner->kill();
        ASSERT_TRUE(runner->waitForExit(10s));
        ++killsIn[phase];
        if (qEnvironmentVariableIsSet("TARVIO_CRASH_TRACE")) {
            std::string states;
            for (const auto &[id, state] : read().status)
                states += " [" + std::to_string(id) + " " + state.toStdString() + "]";
            std::printf("kill %d in %s:%s\n", kill + 1, phaseNames[phase], states.c_str());
        }
    }
    std::string spread;
    for (const auto &[phase, count] : killsIn)
        spread += std::string(phaseNames[phase]) + ": " + std::to_string(count) + "  ";
    for (const int phase : passed)
        spread += std::string("(") + phaseNames[phase] + " was over before a kill) ";
    std::printf("kills by phase: %s%s\n", spread.c_str(), finishedEarly ? "(all finished early)" : "");

    // The last start runs every task to its end.
    auto last = program({u8("run")});
    ASSERT_TRUE(last->start());
    ASSERT_TRUE(last->waitForExit(240s)) << log().toStdString();
    ASSERT_EQ(last->exitStatus().exitCode, 0) << log().toStdString();
    const Reading reading = read();
    ASSERT_EQ(reading.done.size(), std::size_t(inputs.size()));

    // Nothing lost, nothing twice.
    EXPECT_EQ(platform::sha256File(reading.done.at(seqTask)).value_or(QString()),
              platform::sha256Hex(m_seq));
    EXPECT_EQ(platform::sha256File(reading.done.at(parTask)).value_or(QString()),
              platform::sha256Hex(m_par));
    const std::map<QString, int> source = packetCounts(m_media + u8("/clip.mp4"));
    ASSERT_EQ(source.size(), 2u);
    for (const qint64 id : {hlsTask, dashTask}) {
        SCOPED_TRACE(reading.done.at(id).toStdString());
        EXPECT_EQ(packetCounts(reading.done.at(id)), source);
    }
    // One row per input, and in the download folder the finished files alone: no temporary file,
    // no second copy.
    const auto tasks = DatabaseManager(m_dir.filePath(u8("data/Tarvio/downloads.db"))).fetchAllTasks();
    ASSERT_TRUE(tasks);
    EXPECT_EQ(tasks->size(), inputs.size());
    QStringList finished;
    for (const auto &[id, file] : reading.done)
        finished.append(QFileInfo(file).fileName());
    finished.sort();
    EXPECT_EQ(QDir(m_downloads).entryList(QDir::Files | QDir::Hidden, QDir::Name), finished);
    // As many kills as asked for unless everything had finished before, spread over every phase
    // the test aimed at while it could still come.
    int killed = 0;
    for (const auto &[phase, count] : killsIn)
        killed += count;
    if (!finishedEarly) {
        EXPECT_EQ(killed, kills);
    }
    for (const Phase phase : {sequential, parallel, hls, postprocessing}) {
        if (!passed.contains(phase)) {
            EXPECT_GE(killsIn[phase], kills >= 20 ? 1 : 0) << phaseNames[phase];
        }
    }
}

} // namespace
} // namespace tarvio
