/*
 * Tests the post-processing orchestrator from the plan to the files on disk. The first test only
 * builds chains and compares step names; the others schedule runs, some of which are stopped
 * midway. Recorder supplies the callbacks, which collect stages and results under a mutex on the
 * orchestrator's queue, and its waitFor must return before a test reads them, unless destroying
 * the orchestrator has already ended the runs. The OrchestratorRun fixture adds a local HTTP
 * server and a registered test site, so that full plans can fetch covers, subtitles and
 * SponsorBlock segments.
 */
#include "postprocess/post_process_orchestrator.h"

#include "media_fixtures.h"
#include "platform/dispatch.h"
#include "platform/settings_store.h"
#include "postprocess/embed_thumbnail_pp.h"
#include "postprocess/sponsor_block_client.h"
#include "postprocess/sponsor_block_pp.h"
#include "postprocess_test_site.h"
#include "sites/video_site_factory.h"
#include "storage/proxy_config.h"
#include "support/files.h"
#include "support/held_ffmpeg.h"
#include "support/test_http_server.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace tarvio {
namespace {

using Orchestrator = PostProcessOrchestrator;
using test::copyMediaFixture;
using test::probeMedia;

QStringList stepNames(const PostProcessorChain &chain) {
    QStringList names;
    for (const PostProcessorPtr &step : chain.processors)
        names << step->name();
    return names;
}

// QDir sorts by name, so expected lists are written alphabetically. Folders count too, so a
// leftover working directory would show.
QStringList entries(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

// ffprobe keeps a chapter's title among its tags. An untitled chapter adds an empty text, so the
// number of chapters still shows.
QStringList chapterTitles(const QJsonObject &probe) {
    QStringList titles;
    for (const QJsonValue &chapter : probe.value(QStringLiteral("chapters")).toArray())
        titles << chapter.toObject().value(QStringLiteral("tags")).toObject().value(QStringLiteral("title")).toString();
    return titles;
}

// "<type>:<codec>" of the cover pictures and subtitle streams (with the subtitles' language),
// sorted.
QStringList addedStreams(const QJsonObject &probe) {
    QStringList streams;
    for (const QJsonValue &value : probe.value(QStringLiteral("streams")).toArray()) {
        const QJsonObject stream = value.toObject();
        const QString codec = stream.value(QStringLiteral("codec_name")).toString();
        // The cover test comes first because ffprobe lists a cover as a video stream, told apart
        // by its attached_pic flag. The ordinary video and audio streams match neither branch and
        // are left out.
        if (stream.value(QStringLiteral("disposition")).toObject().value(QStringLiteral("attached_pic")).toInt() == 1)
            streams << QStringLiteral("cover:") + codec;
        else if (stream.value(QStringLiteral("codec_type")).toString() == QLatin1String("subtitle"))
            streams << QStringLiteral("subtitle:%1:%2")
                           .arg(codec, stream.value(QStringLiteral("tags")).toObject().value(QStringLiteral("language")).toString());
    }
    // Sorting makes the result independent of the order in which the muxer placed the streams:
    // "cover:mjpeg" always comes before "subtitle:mov_text:eng".
    streams.sort();
    return streams;
}

// ffprobe writes the duration as a JSON string, not a number, so it is read as text and then
// converted. A missing value gives 0.
double probedDuration(const QJsonObject &probe) {
    return probe.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration")).toString().toDouble();
}

// The record of the step named `step` in a run's result; a skip "did not run" when it has none.
PostProcessResult stepOf(const Orchestrator::Result &result, const QString &step) {
    for (const PostProcessResult &record : result.steps) {
        if (record.step == step)
            return record;
    }
    return test::stepRecord(step, PostProcessResult::skipped(QStringLiteral("did not run")));
}

// The names of the steps of a run's result, in order.
QStringList stepNames(const Orchestrator::Result &result) {
    QStringList names;
    for (const PostProcessResult &record : result.steps)
        names.append(record.step);
    return names;
}

// `step` succeeded with `output`, as its record says.
PostProcessResult succeeded(const QString &step, const QString &output) {
    return test::stepRecord(step, PostProcessResult::success(output));
}

// A step that does nothing.
class MarkerStep final : public PostProcessor {
public:
    explicit MarkerStep(QString name) : m_name(std::move(name)) {}
    QString name() const override { return m_name; }
    PostProcessResult run(PostProcessContext &context) const override {
        return PostProcessResult::success(context.filePath);
    }

private:
    QString m_name;
};

// The chains here are built but not run, so the paths under /d and the subtitle address need not
// exist.
TEST(PostProcessOrchestrator, BuildsTheChainFromThePlan) {
    test::TestServices services;
    const Orchestrator orchestrator(services);
    // The flags switch the site's support for chapters and subtitles, so the cases can tell a
    // missing option from a site that cannot deliver.
    const auto full = std::make_shared<test::PostProcessTestSite>(QStringLiteral("full"), true, true);
    const auto bare = std::make_shared<test::PostProcessTestSite>(QStringLiteral("bare"), false, false);
    const auto extraA = std::make_shared<MarkerStep>(QStringLiteral("ExtraA"));
    const auto extraB = std::make_shared<MarkerStep>(QStringLiteral("ExtraB"));
    const Orchestrator::SplitInput split{QStringLiteral("/d/v.mp4"), QStringLiteral("/d/a.m4a"),
                                         QStringLiteral("/d/clip.mp4")};
    const SubtitleTrack track = test::subtitleTrackAt(QStringLiteral("https://s.example/en.vtt"), QStringLiteral("vtt"));
    const QList<VideoChapter> chapters{{QStringLiteral("Intro"), 0, std::nullopt}};

    // A null handler stands for a site that nobody registered, and an empty stage for a plan that
    // announces none at its start.
    struct Case {
        const char *label;
        Orchestrator::Plan plan;
        std::shared_ptr<const VideoSiteHandler> handler;
        QStringList steps;
        std::optional<DownloadTaskStage> stage;
    };
    std::vector<Case> cases;
    // Even an empty plan gives the XAttrMetadata step, which closes the chain in every case below.
    cases.push_back({"nothing to do", {}, full, {"XAttrMetadata"}, std::nullopt});
    {
        Orchestrator::Plan plan;
        // A split input puts the merge in front of everything else and makes merging the initial
        // stage.
        plan.mediaInput = split;
        plan.taskInfo.options.fixupContainer = true;
        cases.push_back({"split with repair", plan, full, {"FFmpegMerge", "Fixup", "XAttrMetadata"},
                         DownloadTaskStage::merging});
    }
    {
        Orchestrator::Plan plan;
        plan.taskInfo.options.extractAudioOnly = true;
        // The repair is asked for here on purpose: with audio extraction the expected chain has no
        // Fixup step.
        plan.taskInfo.options.fixupContainer = true;
        cases.push_back({"audio only has no repair", plan, full, {"ExtractAudio", "XAttrMetadata"}, std::nullopt});
    }
    {
        Orchestrator::Plan plan;
        // Three things are needed for the EmbedChapters step: the option, a chapter list that is
        // not empty, and a site that supports chapters. The three cases supply them one after
        // another. Each push_back copies the plan, so changing it afterwards leaves earlier cases
        // alone.
        plan.taskInfo.options.embedChapters = true;
        cases.push_back({"no chapters", plan, full, {"XAttrMetadata"}, std::nullopt});
        plan.taskInfo.chapters = chapters;
        cases.push_back({"site without chapters", plan, bare, {"XAttrMetadata"}, std::nullopt});
        cases.push_back({"chapters", plan, full, {"EmbedChapters", "XAttrMetadata"}, std::nullopt});
    }
    {
        Orchestrator::Plan plan;
        plan.taskInfo.subtitleTrack = track;
        plan.taskInfo.options.subtitleConvertFormat = QString();
        // The stage is worked out from the plan alone, without the handler, so it is reported even
        // where the chain ends up with no subtitle step.
        cases.push_back({"site without subtitles still reports the stage", plan, bare, {"XAttrMetadata"},
                         DownloadTaskStage::subtitleDownloading});
        cases.push_back({"unknown site", plan, nullptr, {"XAttrMetadata"}, DownloadTaskStage::subtitleDownloading});
        cases.push_back({"subtitles without conversion", plan, full,
                         {"SubtitleDownload", "EmbedSubtitle", "XAttrMetadata"}, DownloadTaskStage::subtitleDownloading});
    }
    {
        Orchestrator::Plan plan;
        plan.mediaInput = split;
        plan.taskInfo.chapters = chapters;
        plan.taskInfo.subtitleTrack = track;
        // A reference into the plan, so the edits after the first push shape the second case,
        // while the case already pushed keeps its own copy.
        auto &options = plan.taskInfo.options;
        // The values are positional and follow the declaration order of the options struct. Moving
        // or inserting a field there changes what these lists mean, here and in
        // RunsFullPlansInOrder.
        options = {true, true, true, SponsorBlockMode::mark, {}, QStringLiteral("mkv"), false, QStringLiteral("srt"),
                   true, {extraA, extraB}};
        cases.push_back({"everything, in order", plan, full,
                         {"FFmpegMerge", "EmbedMetadata", "EmbedThumbnail", "EmbedChapters", "SponsorBlockMark",
                          "SubtitleDownload", "SubtitleConvert", "EmbedSubtitle", "Transcode", "ExtraA", "ExtraB",
                          "Fixup", "XAttrMetadata"},
                         DownloadTaskStage::merging});
        // Removal takes the place of marking at the same point of the chain, after the chapters
        // and before the subtitles.
        options.sponsorBlockMode = SponsorBlockMode::remove;
        options.transcodeTargetExt = QString();
        options.additionalPPs.clear();
        options.embedMetadata = options.embedThumbnail = false;
        cases.push_back({"removal, empty transcode target", plan, full,
                         {"FFmpegMerge", "EmbedChapters", "SponsorBlockRemove", "SubtitleDownload", "SubtitleConvert",
                          "EmbedSubtitle", "Fixup", "XAttrMetadata"},
                         DownloadTaskStage::merging});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(stepNames(orchestrator.buildChain(c.plan, c.handler)), c.steps);
        EXPECT_EQ(Orchestrator::initialStage(c.plan), c.stage);
    }

    Orchestrator::Plan removal;
    // The plan counts in milliseconds and the step in seconds: 500 has to become 0.5, which an
    // integer division would turn into 0.
    removal.taskInfo.durationMs = 500;
    removal.taskInfo.options.sponsorBlockMode = SponsorBlockMode::remove;
    const PostProcessorChain chain = orchestrator.buildChain(removal, nullptr);
    // On an empty chain value(0) gives a null pointer, the cast passes it on, and the assertion
    // below stops the test before it is dereferenced. A null handler is enough here, as removal
    // does not depend on the site.
    const auto *remove = dynamic_cast<const SponsorBlockRemovePP *>(chain.processors.value(0).get());
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->durationSec(), 0.5);

    // The context takes the split input and the task's facts.
    Orchestrator::Plan plan = cases.back().plan;
    plan.taskInfo.title = QStringLiteral("T");
    plan.taskInfo.outputDir = QStringLiteral("/d");
    plan.taskInfo.baseName = QStringLiteral("clip");
    const PostProcessContext context = Orchestrator::buildContext(plan, full);
    // Until the merge has run, the video part is the current file, and the path for the merged
    // file is kept separately.
    EXPECT_EQ(context.filePath, split.videoPath);
    EXPECT_EQ(context.audioFilePath, split.audioPath);
    EXPECT_EQ(context.mergeOutputPath, split.mergeOutputPath);
    EXPECT_EQ(context.subtitleHandler, full);
    EXPECT_EQ(context.subtitleOutputDir, QStringLiteral("/d"));
    EXPECT_EQ(context.subtitleBaseName, QStringLiteral("clip"));
    EXPECT_EQ(context.title, QStringLiteral("T"));
}

// Records what the runs report and checks where the callbacks run.
struct Recorder {
    // The callbacks write from the orchestrator's queue while the test thread reads, so both sides
    // take this lock. offQueue is only ever set, so one callback on the wrong thread is enough to
    // fail waitFor.
    std::mutex mutex;
    QList<std::pair<qint64, DownloadTaskStage>> stages;
    QList<std::pair<qint64, Orchestrator::Result>> results;
    bool offQueue = false;

    // The callbacks capture this recorder by pointer, so it has to stay alive until every run
    // started here has completed. The result is stored under the captured id, because the
    // completion callback receives no task id.
    std::shared_ptr<PostProcessRun> execute(Orchestrator &orchestrator, const Orchestrator::Plan &plan) {
        const qint64 id = plan.taskInfo.taskId;
        platform::SerialQueue *queue = &orchestrator.queue();
        return orchestrator.execute(
            plan,
            [this, queue](qint64 taskId, DownloadTaskStage stage) {
                std::lock_guard lock(mutex);
                offQueue |= !queue->isCurrent();
                stages.append({taskId, stage});
            },
            [this, queue, id](const Orchestrator::Result &result) {
                std::lock_guard lock(mutex);
                offQueue |= !queue->isCurrent();
                results.append({id, result});
            });
    }
    // Waits for `count` completions, then lets the queue drain so that a second completion of
    // any run would show.
    bool waitFor(Orchestrator &orchestrator, qsizetype count) {
        const bool arrived = test::waitUntil(
            [&] {
                std::lock_guard lock(mutex);
                return results.size() >= count;
            },
            std::chrono::minutes(3));
        // The lock must not be held here: a callback still queued needs it, and sync waits for
        // that callback, so the two would block each other.
        orchestrator.queue().sync([] {});
        std::lock_guard lock(mutex);
        // The count is the total since the recorder was made, not the number of new results. A
        // test that runs twice waits for 1 and then for 2, and a surplus completion makes this
        // false.
        return arrived && results.size() == count && !offQueue;
    }
};

// A run is stopped while its step's ffmpeg works, with another run waiting behind it, either
// through the runs' own handles or by destroying the orchestrator (a quit): the ffmpeg is
// interrupted, no further step of the run begins, the waiting run never begins, and each run
// still ends in exactly one completion, cancelled, in the order the runs were scheduled. The file
// stays as it was.
TEST(PostProcessOrchestrator, AStoppedRunEndsItsFFmpegAndAWaitingOneNeverBegins) {
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "orchestrator destroyed" : "runs cancelled");
        test::TestServices services;
        test::HeldFFmpeg ffmpeg(services.binFolder());
        // Set before anything is scheduled, so the first run's metadata step cannot get past the
        // hold.
        ffmpeg.holdOn(QStringLiteral(".meta."));
        QTemporaryDir dir;
        const QString file = copyMediaFixture(QStringLiteral("av.mp4"), dir.path(), QStringLiteral("clip.mp4"));
        const QByteArray before = test::readFile(file);
        Recorder recorder;
        // Held by pointer so that one pass of the loop can destroy it in the middle of a run.
        auto orchestrator = std::make_unique<Orchestrator>(services);
        std::vector<std::shared_ptr<PostProcessRun>> runs;
        for (qint64 id = 1; id <= 2; ++id) {
            Orchestrator::Plan plan;
            plan.mediaInput = Orchestrator::SingleInput{file};
            plan.taskInfo.taskId = id;
            plan.taskInfo.title = QStringLiteral("Clip");
            plan.taskInfo.options.embedMetadata = true;
            plan.taskInfo.options.fixupContainer = true;
            runs.push_back(recorder.execute(*orchestrator, plan));
        }
        // Once a call is held, the first run is certainly inside its step, and the second is
        // queued behind it.
        ASSERT_TRUE(test::waitUntil([&] { return !ffmpeg.held().isEmpty(); }, std::chrono::minutes(1)));
        const qint64 pid = ffmpeg.held().front();
        EXPECT_FALSE(runs[0]->isSettled());
        if (destroy) {
            // Nothing further down waits for the completions in this branch, so the destructor has
            // to deliver both of them before it returns.
            orchestrator.reset();
        } else {
            for (const auto &run : runs)
                run->cancel();
            // The waiting run can touch nothing any more; the executing one until it has ended.
            EXPECT_TRUE(runs[1]->isSettled());
            ASSERT_TRUE(recorder.waitFor(*orchestrator, 2));
        }

        // Exactly one ffmpeg was interrupted, and it is the one that was held.
        EXPECT_EQ(ffmpeg.stopped(), QList<qint64>{pid});
        // Being interrupted and being gone are two moments, so the end of the process is polled
        // for.
        EXPECT_TRUE(test::waitUntil([&] { return test::HeldFFmpeg::isGone(pid); }, std::chrono::seconds(30)));
        // Neither the step after it (the container repair) nor the second run ran ffmpeg.
        EXPECT_EQ(ffmpeg.callsWith(QStringLiteral("-i")), 1);
        EXPECT_TRUE(runs[0]->isSettled());
        std::lock_guard lock(recorder.mutex);
        ASSERT_EQ(recorder.results.size(), 2);
        for (qint64 i = 0; i < 2; ++i) {
            EXPECT_EQ(recorder.results[i].first, i + 1);
            // Cancellation is an outcome of its own, with neither success nor an error set. Code
            // that looked at the error alone would miss it.
            EXPECT_TRUE(recorder.results[i].second.cancelled);
            EXPECT_FALSE(recorder.results[i].second.success);
            EXPECT_FALSE(recorder.results[i].second.error.has_value());
            EXPECT_EQ(recorder.results[i].second.filePath, file);
        }
        EXPECT_FALSE(recorder.offQueue);
        // Compared inside EXPECT_TRUE, so a mismatch does not print the whole media file.
        EXPECT_TRUE(test::readFile(file) == before);
        EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("clip.mp4")});
    }
}

// A step that tells the test it began, waits until the test lets it go and then writes `file`,
// whatever was cancelled meanwhile: a step whose ffmpeg had finished as the run was stopped.
class GatedWriteStep final : public PostProcessor {
public:
    GatedWriteStep(std::shared_ptr<std::promise<void>> began, std::shared_future<void> gate, QString file)
        : m_began(std::move(began)), m_gate(std::move(gate)), m_file(std::move(file)) {}
    QString name() const override { return QStringLiteral("GatedWrite"); }
    PostProcessResult run(PostProcessContext &) const override {
        // A promise can be fulfilled once and throws on a second attempt, so an instance of this
        // step serves a single run.
        m_began->set_value();
        // This wait pays no attention to cancellation, which is what keeps the run in its step
        // after cancel() was called.
        m_gate.wait();
        test::writeFile(m_file, "result");
        return PostProcessResult::success(m_file);
    }

private:
    // Behind a pointer because run() is const, while set_value() needs a promise it may change.
    std::shared_ptr<std::promise<void>> m_began;
    std::shared_future<void> m_gate;
    QString m_file;
};

// What waits for a stopped run (the deletion of a removed task's files) comes only after the
// step it was in has put its result in place, and at once for a run that never began.
TEST(PostProcessOrchestrator, WhatWaitsForAStoppedRunComesAfterItsStep) {
    test::TestServices services;
    QTemporaryDir dir;
    const QString file = copyMediaFixture(QStringLiteral("av.mp4"), dir.path(), QStringLiteral("clip.mp4"));
    const QString written = dir.filePath(QStringLiteral("written"));
    auto began = std::make_shared<std::promise<void>>();
    std::future<void> beganSignal = began->get_future();
    std::promise<void> gate;
    Orchestrator orchestrator(services);
    Recorder recorder;
    Orchestrator::Plan plan;
    plan.mediaInput = Orchestrator::SingleInput{file};
    plan.taskInfo.taskId = 1;
    plan.taskInfo.options.additionalPPs = {
        std::make_shared<GatedWriteStep>(began, gate.get_future().share(), written)};
    const std::shared_ptr<PostProcessRun> executing = recorder.execute(orchestrator, plan);
    // The same plan object is altered right after the first run was scheduled, so a run must not
    // read the caller's plan later on.
    plan.taskInfo.taskId = 2;
    plan.taskInfo.options.additionalPPs.clear();
    const std::shared_ptr<PostProcessRun> waiting = recorder.execute(orchestrator, plan);
    // Without this wait the cancel could arrive before the first run began, and both runs would
    // then be of the waiting kind.
    ASSERT_EQ(beganSignal.wait_for(std::chrono::minutes(1)), std::future_status::ready);

    executing->cancel();
    waiting->cancel();
    // Atomic because the executing run settles later, while this thread may be reading the flags.
    std::atomic<bool> waitingSettled = false;
    std::atomic<bool> executingSettled = false;
    std::atomic<bool> resultInPlace = false;
    // For a run that never began, the callback has to fire inside this very call, as the check
    // below does not wait.
    waiting->whenSettled([&] { waitingSettled = true; });
    executing->whenSettled([&] {
        // Looks for the file at the moment of settling. Checking after waitFor would not prove
        // that the write came before the callback.
        resultInPlace = QFile::exists(written);
        executingSettled = true;
    });
    EXPECT_TRUE(waitingSettled);
    // The gate is still closed, so the step cannot have ended. This check has to stay ahead of
    // set_value().
    EXPECT_FALSE(executingSettled);
    gate.set_value();
    ASSERT_TRUE(recorder.waitFor(orchestrator, 2));
    EXPECT_TRUE(executingSettled);
    EXPECT_TRUE(resultInPlace);
    std::lock_guard lock(recorder.mutex);
    // The step itself returned success and its file was written, yet the run counts as cancelled
    // because it was stopped meanwhile.
    EXPECT_TRUE(recorder.results[0].second.cancelled);
    EXPECT_TRUE(recorder.results[1].second.cancelled);
}

// Gives each test a fresh server, folders and orchestrator. The site registry and the thumbnail
// switch are static and outlive a test, so SetUp sets them and TearDown puts them back.
class OrchestratorRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        // Turned off so that cover addresses are requested from the local server exactly as
        // written.
        DownloadPostprocessPipeline::setThumbnailHttpsUpgradeForTesting(false);
        // Clears the registry first, so that the test site is the only one known and any other
        // name finds no handler.
        VideoSiteFactory::resetForTesting();
        VideoSiteFactory::registerHandler(site);

        test::TestResponse cover;
        cover.filePath = test::mediaFixture(QStringLiteral("cover.jpg"));
        cover.contentType = "image/jpeg";
        server.serve(QStringLiteral("/cover.jpg"), cover);
        cover.filePath = test::mediaFixture(QStringLiteral("cover.webp"));
        cover.contentType = "image/webp";
        server.serve(QStringLiteral("/cover.webp"), cover);
        server.serveBytes(QStringLiteral("/en.vtt"),
                          "WEBVTT\n\n00:00:00.200 --> 00:00:01.200\n<b>Hello</b>\n\n00:00:01.300 --> 00:00:01.900\nBye\n");
        test::TestResponse segments;
        segments.contentType = "application/json";
        // Half a second of the 2 s clip, from 0.5 to 1.0. It ends where the "Body" chapter of
        // splitPlan starts.
        segments.body = R"([{"segment":[0.5,1.0],"UUID":"a","category":"sponsor","actionType":"skip"}])";
        server.serve(QStringLiteral("/api/skipSegments"), segments);
        // Served under /long, so a client given that base address gets this segment instead. It
        // covers 2 s to 4 s, which lies inside the 6 s keyframes fixture.
        segments.body = R"([{"segment":[2.0,4.0],"UUID":"b","category":"intro","actionType":"skip"}])";
        server.serve(QStringLiteral("/long/api/skipSegments"), segments);
    }
    void TearDown() override {
        // Every scheduled run has ended before the site registry and the settings go back.
        orchestrator.queue().sync([] {});
        VideoSiteFactory::resetForTesting();
        DownloadPostprocessPipeline::setThumbnailHttpsUpgradeForTesting(true);
    }

    QString url(const QString &path) const { return server.url(path).toString(); }

    // The task of a split download into "clip.mp4", with a subtitle track from the server.
    Orchestrator::Plan splitPlan(qint64 taskId, const QString &subtitlePath = QStringLiteral("/en.vtt")) {
        Orchestrator::Plan plan;
        // Fresh copies for each plan, since a successful merge removes its inputs.
        plan.mediaInput = Orchestrator::SplitInput{
            copyMediaFixture(QStringLiteral("video.mp4"), dir.path(), QStringLiteral("clip.f1.mp4")),
            copyMediaFixture(QStringLiteral("audio.m4a"), dir.path(), QStringLiteral("clip.f2.m4a")),
            dir.filePath(QStringLiteral("clip.mp4"))};
        Orchestrator::TaskInfo &task = plan.taskInfo;
        task.taskId = taskId;
        task.siteName = QStringLiteral("testsite");
        task.videoId = QStringLiteral("vid1");
        task.title = QStringLiteral("A clip");
        task.author = QStringLiteral("Someone");
        // Matches the 2 s length of the fixtures.
        task.durationMs = 2000;
        task.thumbnailUrl = url(QStringLiteral("/cover.jpg"));
        task.chapters = {{QStringLiteral("Intro"), 0, std::nullopt}, {QStringLiteral("Body"), 1000, std::nullopt}};
        task.subtitleTrack = test::subtitleTrackAt(url(subtitlePath), QStringLiteral("vtt"));
        task.outputDir = dir.path();
        task.baseName = QStringLiteral("clip");
        return plan;
    }

    // The path is the base address to which the client adds api/skipSegments, so "/" and "/long"
    // reach the two answers set up above.
    SponsorBlockClient sponsorBlock(const QString &path) {
        const CoreServices &core = services.services();
        return SponsorBlockClient(ProxyConfig(core.settings, core.secrets), server.url(path));
    }

    test::TestServices services;
    test::TestHttpServer server;
    // Two folders, so that runs in one test do not share one and each can be compared with its
    // full expected listing.
    QTemporaryDir dir;
    QTemporaryDir otherDir;
    std::shared_ptr<test::PostProcessTestSite> site =
        std::make_shared<test::PostProcessTestSite>(QStringLiteral("testsite"), true, true);
    Recorder recorder;
    // Last, so that it is gone (its runs ended) before anything a run uses.
    Orchestrator orchestrator{services};
};

// Two full plans scheduled back to back run one after the other, each ending in one
// completion with a file that carries everything the plan asked for.
TEST_F(OrchestratorRun, RunsFullPlansInOrder) {
    // Fetched before anything is scheduled, because the plan carries the segments themselves.
    const SponsorBlockSegmentsResult marks = sponsorBlock(QStringLiteral("/")).fetchSegments("vid1");
    ASSERT_TRUE(marks);
    Orchestrator::Plan first = splitPlan(1);
    first.taskInfo.options = {true, true, true, SponsorBlockMode::mark, *marks, std::nullopt, false,
                              QStringLiteral("ass"), true, {}};

    const SponsorBlockSegmentsResult cuts = sponsorBlock(QStringLiteral("/long")).fetchSegments("vid2");
    ASSERT_TRUE(cuts);
    Orchestrator::Plan second;
    // The fixture with frequent key frames, since the cuts at 2.0 s and 4.0 s must fall on key
    // frames to be accurate.
    const QString talk = copyMediaFixture(QStringLiteral("keyframes.mp4"), otherDir.path(), QStringLiteral("talk.mp4"));
    second.mediaInput = Orchestrator::SingleInput{talk};
    second.taskInfo.taskId = 2;
    second.taskInfo.siteName = QStringLiteral("testsite");
    second.taskInfo.title = QStringLiteral("A talk");
    second.taskInfo.durationMs = 6000;
    second.taskInfo.thumbnailUrl = url(QStringLiteral("/cover.webp"));
    second.taskInfo.subtitleTrack = test::subtitleTrackAt(url(QStringLiteral("/en.vtt")), QStringLiteral("vtt"));
    second.taskInfo.outputDir = otherDir.path();
    second.taskInfo.baseName = QStringLiteral("talk");
    second.taskInfo.options = {true, true, false, SponsorBlockMode::remove, *cuts, std::nullopt, false,
                               QStringLiteral("vtt"), true, {}};

    // Scheduled without waiting in between, so the second run is queued while the first may still
    // be working.
    recorder.execute(orchestrator, first);
    recorder.execute(orchestrator, second);
    ASSERT_TRUE(recorder.waitFor(orchestrator, 2));

    // One stage for each run. The first plan has subtitles as well, but its split input makes
    // merging the one reported.
    EXPECT_EQ(recorder.stages, (QList<std::pair<qint64, DownloadTaskStage>>{
                                   {1, DownloadTaskStage::merging}, {2, DownloadTaskStage::subtitleDownloading}}));
    ASSERT_EQ(recorder.results[0].first, 1);
    ASSERT_EQ(recorder.results[1].first, 2);

    const Orchestrator::Result &a = recorder.results[0].second;
    // On failure the message lists the recorded steps, which shows how far the run got.
    EXPECT_TRUE(a.success) << stepNames(a).join(' ').toStdString();
    EXPECT_EQ(a.error, std::nullopt);
    EXPECT_EQ(a.filePath, dir.filePath(QStringLiteral("clip.mp4")));
    // These steps rewrite the merged file in place, so each names the same path as its output.
    for (const char *step : {"FFmpegMerge", "EmbedThumbnail", "EmbedChapters", "SponsorBlockMark", "EmbedSubtitle"})
        EXPECT_EQ(stepOf(a, QString::fromUtf8(step)), succeeded(QString::fromUtf8(step), a.filePath));
    // The track is served as VTT but saved as SRT, and the next step turns that into the requested
    // ASS. File names are made of the base name, the language and the extension.
    EXPECT_EQ(stepOf(a, QStringLiteral("SubtitleDownload")),
              succeeded(QStringLiteral("SubtitleDownload"), dir.filePath("clip.en.srt")));
    EXPECT_EQ(stepOf(a, QStringLiteral("SubtitleConvert")),
              succeeded(QStringLiteral("SubtitleConvert"), dir.filePath("clip.en.ass")));
    const QJsonObject probeA = probeMedia(a.filePath);
    EXPECT_EQ(test::formatTag(probeA, QStringLiteral("title")), QStringLiteral("A clip"));
    // Only the first two entries, because the cover counts as a further video stream and the
    // subtitle adds another.
    EXPECT_EQ(test::streamCodecs(probeA).mid(0, 2), (QStringList{"video:h264", "audio:aac"}));
    // Inside an MP4 the subtitle is stored as mov_text whatever the file's format was: ASS here,
    // VTT in the second run.
    EXPECT_EQ(addedStreams(probeA), (QStringList{"cover:mjpeg", "subtitle:mov_text:eng"}));
    // Intro starts at 0 and the sponsor mark at 0.5 s. The segment ends at 1.0 s, exactly where
    // Body begins, and Body is expected ahead of the end mark.
    EXPECT_EQ(chapterTitles(probeA), (QStringList{"Intro", "[SponsorBlock] Sponsor", "Body", "[SponsorBlock End]"}));
    // Inputs, cover and subtitle files are gone.
    EXPECT_EQ(entries(dir.path()), QStringList{"clip.mp4"});

    const Orchestrator::Result &b = recorder.results[1].second;
    EXPECT_TRUE(b.success) << stepNames(b).join(' ').toStdString();
    EXPECT_EQ(b.filePath, talk);
    // The cut replaces the file under its own name, so later steps go on with the same path.
    EXPECT_EQ(stepOf(b, QStringLiteral("SponsorBlockRemove")), succeeded(QStringLiteral("SponsorBlockRemove"), talk));
    EXPECT_EQ(stepOf(b, QStringLiteral("SubtitleConvert")),
              succeeded(QStringLiteral("SubtitleConvert"), otherDir.filePath("talk.en.vtt")));
    const QJsonObject probeB = probeMedia(talk);
    // Removing 2 s to 4 s from 6 s leaves 4 s. The tolerance of 0.6 s is a little more than the
    // 0.5 s between key frames.
    EXPECT_NEAR(probedDuration(probeB), 4.0, 0.6);
    EXPECT_EQ(test::formatTag(probeB, QStringLiteral("title")), QStringLiteral("A talk"));
    // The cover was served as WebP and is expected as PNG in the MP4, while the JPEG of the first
    // run stayed a JPEG.
    EXPECT_EQ(addedStreams(probeB), (QStringList{"cover:png", "subtitle:mov_text:eng"}));
    EXPECT_EQ(entries(otherDir.path()), QStringList{"talk.mp4"});
}

TEST_F(OrchestratorRun, MissingSubtitleStopsTheChain) {
    // The server has no answer registered for this path, so the download fails after the merge has
    // already succeeded.
    Orchestrator::Plan plan = splitPlan(7, QStringLiteral("/gone.vtt"));
    plan.taskInfo.options.embedMetadata = true;
    plan.taskInfo.options.fixupContainer = true;
    recorder.execute(orchestrator, plan);
    ASSERT_TRUE(recorder.waitFor(orchestrator, 1));

    const Orchestrator::Result &result = recorder.results[0].second;
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, PostProcessError::subtitleDownloadFailed());
    // A failed run still names the file to carry on with, here the merged one and no longer the
    // video part.
    EXPECT_EQ(result.filePath, dir.filePath(QStringLiteral("clip.mp4")));
    EXPECT_EQ(stepOf(result, QStringLiteral("FFmpegMerge")), succeeded(QStringLiteral("FFmpegMerge"), result.filePath));
    ASSERT_FALSE(result.steps.isEmpty());
    // The failing step is the last one recorded. Steps after it leave no record, not even a skip,
    // which is why Fixup is absent below although the plan asked for it.
    EXPECT_EQ(result.steps.last(), test::stepRecord(QStringLiteral("SubtitleDownload"),
                                                    PostProcessResult::failure(PostProcessError::subtitleDownloadFailed())));
    EXPECT_FALSE(stepNames(result).contains(QStringLiteral("Fixup")));
    // Two requests for one track: the download is tried once more before the step gives up.
    EXPECT_EQ(server.requestsTo(QStringLiteral("/gone.vtt")).size(), 2u);
    // The merged file is kept, its inputs are gone.
    EXPECT_EQ(entries(dir.path()), QStringList{"clip.mp4"});
    EXPECT_EQ(test::streamCodecs(probeMedia(result.filePath)), (QStringList{"video:h264", "audio:aac"}));
}

// Without ffmpeg a split download cannot be merged: the run fails at once and both downloaded
// parts stay for a later merge. A single file gets its cover fetched but not embedded (no
// failure), and its subtitle cannot be muxed: that fails the run and the subtitle file stays
// beside the media.
TEST_F(OrchestratorRun, WithoutFFmpeg) {
    test::TestServices withoutFFmpeg(QStringList{});
    // Used instead of the fixture's orchestrator. It is declared after the services it works with,
    // so it is destroyed before them.
    Orchestrator noFFmpeg(withoutFFmpeg);
    Orchestrator::Plan plan = splitPlan(9);
    plan.taskInfo.options.embedThumbnail = true;
    plan.taskInfo.options.embedMetadata = true;
    plan.taskInfo.options.fixupContainer = true;
    recorder.execute(noFFmpeg, plan);
    ASSERT_TRUE(recorder.waitFor(noFFmpeg, 1));

    // The reference is used only up to the next run, because appending another result may move the
    // list's storage.
    const Orchestrator::Result &split = recorder.results[0].second;
    EXPECT_FALSE(split.success);
    EXPECT_EQ(split.error, PostProcessError::ffmpegNotFound());
    // With no merge done, the current file is still the downloaded video part.
    EXPECT_EQ(split.filePath, dir.filePath(QStringLiteral("clip.f1.mp4")));
    EXPECT_EQ(entries(dir.path()), (QStringList{"clip.f1.mp4", "clip.f2.m4a"}));
    // No subtitle request arrived, which shows that the chain stopped at the merge.
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/en.vtt")).empty());

    QTemporaryDir single;
    // The plan is reused with its options and subtitle track. A new input, id and output folder
    // turn it into a run that needs no merge.
    plan.mediaInput = Orchestrator::SingleInput{copyMediaFixture(QStringLiteral("av.mp4"), single.path(), "clip.mp4")};
    plan.taskInfo.taskId = 10;
    plan.taskInfo.outputDir = single.path();
    recorder.execute(noFFmpeg, plan);
    // Counts the split run's completion as well, hence 2.
    ASSERT_TRUE(recorder.waitFor(noFFmpeg, 2));

    const Orchestrator::Result &result = recorder.results[1].second;
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, PostProcessError::subtitleEmbedFailed());
    EXPECT_EQ(result.filePath, single.filePath(QStringLiteral("clip.mp4")));
    EXPECT_EQ(stepOf(result, QStringLiteral("SubtitleDownload")),
              succeeded(QStringLiteral("SubtitleDownload"), single.filePath(QStringLiteral("clip.en.srt"))));
    // The subtitle is kept because it could not be put into the media, while the fetched cover is
    // not left behind.
    EXPECT_EQ(entries(single.path()), (QStringList{"clip.en.srt", "clip.mp4"}));
}

TEST_F(OrchestratorRun, UnknownSiteSkipsSubtitlesButReportsTheStage) {
    Orchestrator::Plan plan;
    plan.mediaInput = Orchestrator::SingleInput{copyMediaFixture(QStringLiteral("av.mp4"), dir.path(), "clip.mp4")};
    plan.taskInfo.taskId = 11;
    // No handler is registered under this name, so the track below cannot be downloaded.
    plan.taskInfo.siteName = QStringLiteral("nobody");
    plan.taskInfo.subtitleTrack = test::subtitleTrackAt(url(QStringLiteral("/en.vtt")), QStringLiteral("vtt"));
    // Marking is asked for but no segments are given, so the success below also shows that having
    // nothing to mark does not fail a run.
    plan.taskInfo.options.sponsorBlockMode = SponsorBlockMode::mark;
    recorder.execute(orchestrator, plan);
    ASSERT_TRUE(recorder.waitFor(orchestrator, 1));
    EXPECT_EQ(recorder.stages, (QList<std::pair<qint64, DownloadTaskStage>>{{11, DownloadTaskStage::subtitleDownloading}}));
    EXPECT_TRUE(recorder.results[0].second.success);
    // The stage was announced, yet the server saw no request for the track.
    EXPECT_TRUE(server.requestsTo(QStringLiteral("/en.vtt")).empty());
}

} // namespace
} // namespace tarvio
