// Collection imports: entry selection, the stored progress (also across a restart of the
// settings store), the import loop through the parse coordinator with failures and retries, and
// entries listed twice.
#include "platform/settings_store.h"
#include "manager/intake/site_collection_import_session.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"
#include "storage/localization.h"
#include "support/test_services.h"
#include "support/wait.h"
#include "sites/test_site_handler.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tarvio {
namespace {

using test::TestSiteHandler;
using test::testRoute;
using test::testSite;

// Each plan made by planOf names this page, and the restart test expects it back as sourcePageURL
// from the reopened settings file.
const QString kPage = QStringLiteral("https://alpha.test/list");

SiteCollectionPlanItem item(const QString &id, const QString &path, bool supported = true) {
    const QString url = QStringLiteral("https://alpha.test") + path;
    return {id, id, url, supported ? std::optional<QString>("alpha") : std::nullopt, supported};
}

// Item order is kept as given, which the tests rely on when they name an entry by position, such
// as plan.items[4] for the fifth one. The list is taken by value and moved, so a caller may pass a
// temporary or keep its own copy.
SiteCollectionPlan planOf(QList<SiteCollectionPlanItem> items) {
    SiteCollectionPlan plan;
    plan.siteKey = "alpha";
    plan.pageURL = kPage;
    plan.title = "List";
    plan.allowsImport = true;
    plan.items = std::move(items);
    return plan;
}

// Order and repeats are both kept, so comparing the result with an expected list also catches a
// reordered queue or a duplicate that was dropped.
QStringList ids(const QList<SiteCollectionPlanItem> &items) {
    QStringList list;
    for (const auto &i : items)
        list.append(i.id);
    return list;
}

// The import loop as the download manager drives it: every enqueue and finish recorded.
struct Runner {
    std::shared_ptr<SiteCollectionImportSession> session;
    QList<SiteCollectionImportEnqueueAction> enqueued;
    QList<std::pair<SiteCollectionImportCompletionSummary, std::optional<QString>>> finishes;
    // Called after each enqueue (e.g. to stop the session).
    std::function<void()> afterEnqueue;

    // Both callbacks capture this, so a Runner must stay where it was built while its session can
    // still call back; copying or moving one would leave the callbacks writing to the old object.
    Runner(std::shared_ptr<platform::SettingsStore> settings, SiteParseCoordinator coordinator) {
        session = SiteCollectionImportSession::create(
            [this](const SiteCollectionImportEnqueueAction &action) -> std::expected<void, QString> {
                // Recording comes before the hook runs. A hook that stops the session therefore
                // still leaves the current entry in the list, and a test can wait for exactly one
                // enqueue.
                enqueued.append(action);
                if (afterEnqueue)
                    afterEnqueue();
                // An empty expected means the task was accepted, so the failures counted in these
                // tests come from the parse step and not from this callback.
                return {};
            },
            std::move(settings), std::move(coordinator));
        // The message is kept next to the summary because it is optional: a partial import brings
        // a text, while a finish without failures or skipped entries brings std::nullopt, as the
        // last retry of the restart test shows.
        session->onFinished = [this](const SiteCollectionImportCompletionSummary &summary,
                                     const std::optional<QString> &message) { finishes.append({summary, message}); };
    }
    // Besides collecting the inputs in enqueue order, this checks each recorded action, so a test
    // that compares the list also verifies that request, page address and raw input agree.
    QStringList enqueuedInputs() const {
        QStringList list;
        for (const auto &action : enqueued) {
            EXPECT_EQ(action.request.currentRawInput, action.rawInput);
            EXPECT_EQ(action.info.pageUrl, action.rawInput);
            list.append(action.rawInput);
        }
        return list;
    }
    // The count runs over the whole life of the Runner, so a retry after a first finished import
    // waits for 2, not 1. The session must also be idle, because the tests go on to start it again
    // or compare its final progress. An import that was stopped reports no finish, so it needs a
    // wait of its own.
    bool waitForFinishes(qsizetype count) {
        return test::waitUntil([&] { return finishes.size() >= count && !session->isRunning(); });
    }
};

class SiteCollectionImportTest : public ::testing::Test {
protected:
    // The factory keeps its handlers outside the fixture, so it is reset before the test handler
    // is registered and again in TearDown; otherwise one test's handler could answer for the next
    // test.
    void SetUp() override {
        VideoSiteFactory::resetForTesting();
        m_settings = platform::makeMemorySettingsStore();
        // The import test expects exactly this hint in the policy of each parse call, so the value
        // here and the one used there have to change together.
        m_settings->setValue("preferredClientHint", "ios");
        m_settings->setValue("defaultSubtitle", "none");
        // alpha.test: /v/* is a video, /fail/* fails until healed, /list/* is a playlist.
        m_alpha = std::make_shared<TestSiteHandler>(testSite("alpha", {testRoute("video", {"alpha.test"})}));
        // The script reads m_healed through this at the time of the call, so a test can change the
        // outcome of /fail pages between two imports without registering another handler.
        m_alpha->script = [this](const TestSiteHandler::Call &call, const SiteParseProgress &) -> SiteParseOutcome {
            const QString path = QUrl(call.url).path();
            if (path.startsWith("/fail") && !m_healed)
                return std::unexpected(SiteParseError(VideoError::parse(kForbidden, UserFacingErrorCode::accessDenied)));
            // A playlist is a successful parse, but it cannot become a single task. The import has
            // to turn it into a failure itself, and setting m_healed does not help such an entry.
            if (path.startsWith("/list")) {
                NormalizedCollectionDescriptor playlist;
                playlist.siteKey = "alpha";
                playlist.pageURL = call.url;
                return SiteExtractionResult(playlist);
            }
            return test::mediaOutcome("alpha", call.url);
        };
        VideoSiteFactory::registerHandler(m_alpha);
    }
    void TearDown() override { VideoSiteFactory::resetForTesting(); }

    // Entries are parsed with the stored cookies of the services' store.
    SiteParseCoordinator coordinator() { return SiteParseCoordinator(m_services.services().cookieStore); }

    // This raw text travels with the accessDenied code. The stored failure is expected to hold the
    // localized text for that code, so a test would notice if the raw text were shown instead.
    const QString kForbidden = QStringLiteral("HTTP Error 403: Forbidden");
    test::TestServices m_services;
    std::shared_ptr<platform::SettingsStore> m_settings;
    std::shared_ptr<TestSiteHandler> m_alpha;
    // Atomic because the test's thread sets it while the script that reads it may run on another
    // one.
    std::atomic<bool> m_healed = false;
};

TEST(SiteCollectionImportPlanner, SelectsByIdAndSplitsBySupport) {
    // Three entries can be imported and b cannot, so each case below shows both how the selection
    // filters and how the remainder is split.
    const auto plan = planOf({item("a", "/v/a"), item("b", "/v/b", false), item("c", "/v/c"), item("d", "/v/d")});
    struct Case {
        const char *name;
        // No value and an empty set mean opposite things: std::nullopt takes the whole plan, an
        // empty set takes nothing.
        std::optional<QSet<QString>> selected;
        QStringList importable;
        QStringList skipped;
    };
    const Case cases[] = {
        {"no set selects all", std::nullopt, {"a", "c", "d"}, {"b"}},
        {"empty set selects none", QSet<QString>{}, {}, {}},
        {"unknown ids ignored, plan order kept", QSet<QString>{"d", "zz", "b", "a"}, {"a", "d"}, {"b"}},
    };
    for (const auto &c : cases) {
        const auto importPlan = SiteCollectionImportPlanner::build(plan, c.selected);
        EXPECT_EQ(ids(importPlan.importableItems), c.importable) << c.name;
        EXPECT_EQ(ids(importPlan.skippedItems), c.skipped) << c.name;
        const auto progress = SiteCollectionImportProgress::starting(importPlan);
        // Ids that match no entry are not counted as selected. With {d, zz, b, a} the total is 3,
        // made of a and d to import and b to skip, although four ids were asked for.
        EXPECT_EQ(progress.totalSelectedCount, c.importable.size() + c.skipped.size()) << c.name;
        EXPECT_EQ(progress.importableCount, c.importable.size()) << c.name;
        EXPECT_EQ(progress.pendingItems, importPlan.importableItems) << c.name;
        EXPECT_EQ(progress.title, "List");
    }
}

// Follows one import with every kind of outcome to its stored result, then retries what failed.
// Entries 1 and 5 become tasks, 2 fails in the parser, 3 parses to a playlist and fails for that,
// and 4 is skipped before parsing.
TEST_F(SiteCollectionImportTest, ImportsEntriesRecordsFailuresAndRetriesThem) {
    const auto plan = planOf({item("1", "/v/1"), item("2", "/fail/2"), item("3", "/list/3"), item("4", "/v/4", false),
                              item("5", "/v/5")});
    // Saved before the start, since the coordinator takes cookies from this store when it parses
    // and the first call must already carry them.
    m_services.services().cookieStore->saveCookies({{"sid", "a1"}}, "alpha");
    Runner runner(m_settings, coordinator());
    ASSERT_TRUE(runner.session->start(plan, std::nullopt));
    ASSERT_TRUE(runner.waitForFinishes(1));

    EXPECT_EQ(runner.enqueuedInputs(), (QStringList{plan.items[0].url, plan.items[4].url}));
    // The numbers are total, enqueued, skipped and failed, in that order: 2 + 1 + 2 gives the 5
    // selected entries.
    const SiteCollectionImportCompletionSummary summary{5, 2, 1, 2};
    EXPECT_EQ(runner.finishes[0].first, summary);
    // Each arg() fills the lowest-numbered placeholder still left in the text, so the order of
    // these four calls has to match the numbering in the translation.
    EXPECT_EQ(runner.finishes[0].second, L("warning.collectionImportPartial").arg(2).arg(5).arg(1).arg(2));
    // Every entry was parsed with the policy its site builds for it and the user's client hint,
    // and with the site's stored cookies.
    for (const auto &call : m_alpha->calls()) {
        // The expected policy comes from the handler itself, so the check fails if the import used
        // a general policy or another client hint in place of the site's own.
        EXPECT_EQ(call.parsePolicy, m_alpha->buildParsePolicy(call.url, QStringLiteral("ios"))) << call.url.toStdString();
        EXPECT_EQ(call.cookies, (CookieMap{{"sid", "a1"}})) << call.url.toStdString();
    }

    // The finished import stays stored with its failures, so that they can be retried.
    const auto stored = loadCollectionImportProgress(*m_settings);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored, runner.session->progress());
    EXPECT_TRUE(stored->pendingItems.isEmpty());
    // Completed counts tasks and failures together, 2 + 2. The skipped entry is not part of it, so
    // the value stays below the 5 selected even though the import is over.
    EXPECT_EQ(stored->completedCount, 4);
    // A failure holds the complete plan item and not just its id. That is what lets a retry build
    // its new queue from the stored progress alone, without the original plan.
    const QList<SiteCollectionImportFailure> failures{
        {plan.items[1], L("error.user.accessDenied")},
        {plan.items[2], L("error.unsupportedExtractionResult")},
    };
    EXPECT_EQ(stored->failures, failures);

    // Retry: the failed entries in failure order, as a new import.
    const auto retried = SiteCollectionImportSessionPlanner::retry(*stored);
    // This only computes what a retry would look like, before the session is asked to run one. The
    // counts begin again at the 2 failed entries, and the skipped entry 4 does not carry over, so
    // it is not reported a second time.
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->totalSelectedCount, 2);
    EXPECT_EQ(retried->importableCount, 2);
    EXPECT_EQ(ids(retried->pendingItems), (QStringList{"2", "3"}));
    EXPECT_TRUE(retried->skippedItems.isEmpty());

    // Set before the retry so that /fail/2 now parses. /list/3 still yields a playlist, which is
    // why the second summary is {2, 1, 0, 1}.
    m_healed = true;
    // Only the enqueued list is cleared, so it shows the retry alone. The finishes go on counting,
    // hence the wait for 2 and the use of finishes[1] below.
    runner.enqueued.clear();
    ASSERT_TRUE(runner.session->retryFailures());
    ASSERT_TRUE(runner.waitForFinishes(2));
    EXPECT_EQ(runner.enqueuedInputs(), QStringList{plan.items[1].url});
    EXPECT_EQ(runner.finishes[1].first, (SiteCollectionImportCompletionSummary{2, 1, 0, 1}));
    EXPECT_EQ(runner.session->progress()->failures.size(), 1);

    // A progress without failures has nothing to retry.
    auto clean = *runner.session->progress();
    // The copy is changed, not the session's progress, which still holds the one failure left from
    // the retry.
    clean.failures.clear();
    EXPECT_FALSE(SiteCollectionImportSessionPlanner::retry(clean));
}

// An entry that carries its media (a page of several videos, each entry leading back to the page)
// becomes a task from what it carries, with no parse of its page. An import started while another
// still has entries pending waits behind them, and both end as tasks.
TEST_F(SiteCollectionImportTest, CarriedMediaImportsAsItIsAndASecondImportWaitsBehindAnUnfinishedOne) {
    // The path is chosen so that a parse would return a playlist and fail the entry. A task for it
    // can therefore only come from the carried media.
    SiteCollectionPlanItem carried = item("clip-1", "/list/page");
    // webpage_url repeats the entry's own address, which enqueuedInputs depends on when it
    // compares the page address of each action with its raw input.
    carried.media = QJsonDocument::fromJson(R"({"id": "clip-1", "title": "First clip", "ext": "mp4",
        "webpage_url": "https://alpha.test/list/page",
        "formats": [{"format_id": "0", "url": "https://cdn.alpha.test/1.mp4", "ext": "mp4",
                     "vcodec": "h264", "acodec": "aac"}]})")
                        .object();
    // Pending entries are stored as JSON, so the media has to survive the round trip or a resumed
    // import would have nothing to build the task from.
    EXPECT_EQ(siteCollectionPlanItemFromJson(toJson(carried)), carried);
    const auto first = planOf({carried, item("2", "/v/2")});
    Runner runner(m_settings, coordinator());
    // The user leaves after the first task: the second entry stays pending.
    runner.afterEnqueue = [&] { runner.session->stop(); };
    ASSERT_TRUE(runner.session->start(first, std::nullopt));
    // waitForFinishes would not return here, because a stopped import reports no finish. The wait
    // is for the recorded task and an idle session instead.
    ASSERT_TRUE(test::waitUntil([&] { return runner.enqueued.size() == 1 && !runner.session->isRunning(); }));
    EXPECT_EQ(runner.enqueued[0].info.title, QStringLiteral("First clip"));
    EXPECT_EQ(runner.enqueued[0].rawInput, carried.url);
    EXPECT_TRUE(m_alpha->calls().isEmpty()) << "the carried entry was parsed again";
    // The queueing below depends on this state: a start joins the earlier import only while that
    // one still has pending entries.
    ASSERT_TRUE(runner.session->isUnfinished());

    // The hook has to go before the next start, or it would stop the session again after the first
    // of the remaining entries.
    runner.afterEnqueue = nullptr;
    ASSERT_TRUE(runner.session->start(planOf({item("3", "/v/3"), item("4", "/v/4", false)}), std::nullopt));
    // Read straight after the start, since entries leave the list as they settle. The old entry 2
    // stands before the new 3, and the unsupported 4 never enters the queue.
    EXPECT_EQ(ids(runner.session->progress()->pendingItems), (QStringList{"2", "3"}));
    ASSERT_TRUE(runner.waitForFinishes(1));
    EXPECT_EQ(runner.enqueuedInputs(), (QStringList{carried.url, first.items[1].url, item("3", "/v/3").url}));
    // Both imports are counted as one: 2 + 2 selected, tasks for clip-1, 2 and 3, and entry 4
    // skipped. The single finish also shows that stopping the first import reported none.
    EXPECT_EQ(runner.finishes[0].first, (SiteCollectionImportCompletionSummary{4, 3, 1, 0}));
    EXPECT_EQ(runner.session->progress()->title, first.title);
    EXPECT_FALSE(runner.session->isUnfinished());
}

// Nothing is parsed, but the import stays (stored) with what was skipped and nothing pending.
TEST_F(SiteCollectionImportTest, StartWithNothingImportableReportsAndKeepsAnEmptyImport) {
    Runner runner(m_settings, coordinator());
    const auto plan = planOf({item("1", "/v/1", false)});
    const auto started = runner.session->start(plan, std::nullopt);
    // The assertion guards the next line, because error() may only be read from an expected that
    // holds an error.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), L("error.collectionImportNoSupportedEntries"));
    EXPECT_FALSE(runner.session->isRunning());
    const auto stored = loadCollectionImportProgress(*m_settings);
    ASSERT_TRUE(stored);
    // The refused start still replaces the progress, in memory and in the store alike, so what was
    // skipped can be shown after the error.
    EXPECT_EQ(stored, runner.session->progress());
    EXPECT_TRUE(stored->pendingItems.isEmpty());
    EXPECT_EQ(stored->skippedItems, QList{plan.items[0]});
    EXPECT_EQ(stored->totalSelectedCount, 1);
    EXPECT_EQ(stored->importableCount, 0);
    EXPECT_TRUE(m_alpha->calls().isEmpty());
}

// A collection that lists one entry twice imports it twice, and the counts add up.
TEST_F(SiteCollectionImportTest, EntryListedTwiceIsCountedAndImportedOnceEach) {
    // The two dup entries are equal in every member, so nothing but their number tells them apart.
    // The failing x between them shows that settling one does not disturb its neighbours.
    const auto plan = planOf({item("dup", "/v/dup"), item("x", "/fail/x"), item("dup", "/v/dup")});
    Runner runner(m_settings, coordinator());
    ASSERT_TRUE(runner.session->start(plan, std::nullopt));
    ASSERT_TRUE(runner.waitForFinishes(1));
    EXPECT_EQ(runner.enqueuedInputs(), (QStringList{plan.items[0].url, plan.items[2].url}));
    const auto summary = runner.finishes[0].first;
    // Each listing counts for itself: 3 selected, 2 tasks from dup, 1 failure from x. Merging
    // duplicates anywhere along the way would break the sum checked next.
    EXPECT_EQ(summary, (SiteCollectionImportCompletionSummary{3, 2, 0, 1}));
    EXPECT_EQ(summary.enqueuedCount + summary.skippedCount + summary.failedCount, summary.totalSelectedCount);

    // One outcome settles one entry; one for an entry no longer pending changes nothing.
    auto progress = SiteCollectionImportProgress::starting(SiteCollectionImportPlanner::build(plan, std::nullopt));
    // The default action is enough because apply is checked here only for how it moves an entry
    // between the counts and lists.
    const SiteCollectionImportParseOutcome enqueue = SiteCollectionImportEnqueueAction{};
    const SiteCollectionImportParseOutcome failure = SiteCollectionImportFailureReason{"no"};
    // Only the first match leaves the queue: dup, x, dup becomes x, dup. Removing by id alone
    // would take both and lose a task.
    auto next = SiteCollectionImportSessionPlanner::apply(enqueue, plan.items[0], progress);
    ASSERT_TRUE(next);
    EXPECT_EQ(ids(next->pendingItems), (QStringList{"x", "dup"}));
    EXPECT_EQ(next->completedCount, 1);
    EXPECT_EQ(next->enqueuedCount, 1);
    // The second dup is settled here as a failure, given by its other position in the plan. The
    // two calls that follow find no dup pending and must change nothing, so completedCount stops
    // at 2 with 1 enqueued and 1 failed.
    next = SiteCollectionImportSessionPlanner::apply(failure, plan.items[2], next);
    next = SiteCollectionImportSessionPlanner::apply(enqueue, plan.items[2], next);
    next = SiteCollectionImportSessionPlanner::apply(failure, plan.items[0], next);
    EXPECT_EQ(ids(next->pendingItems), QStringList{"x"});
    EXPECT_EQ(next->completedCount, 2);
    EXPECT_EQ(next->enqueuedCount, 1);
    EXPECT_EQ(next->failures.size(), 1);
    // With no progress there is nothing to settle, and apply returns nothing rather than making a
    // new import.
    EXPECT_FALSE(SiteCollectionImportSessionPlanner::apply(enqueue, plan.items[0], std::nullopt));
}

// The entries here are pending without a site key, so the planner has to find the site from the
// address. Without any progress it answers with a summary of zeros; std::get would throw if it
// returned a parse step.
TEST_F(SiteCollectionImportTest, NextActionRoutesEntriesWithoutSiteKey) {
    EXPECT_EQ(std::get<SiteCollectionImportCompletionSummary>(
                  SiteCollectionImportSessionPlanner::nextAction(std::nullopt, std::nullopt, {})),
              SiteCollectionImportCompletionSummary{});

    struct Case {
        QString url;
        QString siteKey;
    };
    // The registered handler owns alpha.test, so the first address resolves to its key. The second
    // host belongs to no handler, yet the entry still gets a parse step instead of being skipped.
    const Case cases[] = {{"https://alpha.test/v/9", "alpha"}, {"https://nowhere.test/v/9", ""}};
    for (const auto &c : cases) {
        SiteCollectionImportProgress progress;
        progress.pendingItems = {SiteCollectionPlanItem{"9", "Nine", c.url, std::nullopt, true}};
        QStringList asked;
        const auto action = SiteCollectionImportSessionPlanner::nextAction(
            progress, QStringLiteral("web"), [&](const QString &siteKey, const QString &url) {
                // The arguments are kept to prove that the policy is requested for the resolved
                // site and not for the missing key of the item. If the callback were not called,
                // the list would stay empty and the check below would fail.
                asked = {siteKey, url};
                return std::optional(makeDownloadParsePolicy(siteKey));
            });
        const auto *step = std::get_if<SiteCollectionImportParseStep>(&action);
        ASSERT_NE(step, nullptr) << c.url.toStdString();
        EXPECT_EQ(asked, (QStringList{c.siteKey, c.url}));
        EXPECT_EQ(step->item, progress.pendingItems.first());
        EXPECT_EQ(step->context.preferredClientHint, "web");
        EXPECT_EQ(step->context.parsePolicy, makeDownloadParsePolicy(c.siteKey));
        // The planner fills in the hint and the policy but leaves the cancellation token null.
        EXPECT_EQ(step->context.cancellationToken, nullptr);
    }
}

TEST_F(SiteCollectionImportTest, InterruptedImportResumesAfterSettingsStoreRestart) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath("settings.json");
    const auto plan = planOf({item("1", "/v/1"), item("2", "/fail/2"), item("3", "/v/3"), item("4", "/v/4", false)});

    {
        // Store and runner live only in this block, so the part after it has to get everything
        // from the file, as after a restart.
        auto store = platform::makeJsonFileSettingsStore(file);
        Runner runner(store, coordinator());
        runner.afterEnqueue = [&] { runner.session->stop(); };
        ASSERT_TRUE(runner.session->start(plan, std::nullopt));
        ASSERT_TRUE(test::waitUntil([&] { return !runner.session->isRunning(); }));
        // Stopping is not finishing: no summary is reported, and entries 2 and 3 remain for later.
        EXPECT_TRUE(runner.finishes.isEmpty());
        EXPECT_EQ(runner.enqueued.size(), 1);
        EXPECT_EQ(ids(runner.session->progress()->pendingItems), (QStringList{"2", "3"}));
    }

    auto reopened = platform::makeJsonFileSettingsStore(file);
    Runner runner(reopened, coordinator());
    // Restoring loads the stored progress but starts no work; the entries continue only when
    // resume is called below.
    const auto restored = runner.session->restore();
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->sourcePageURL, kPage);
    EXPECT_EQ(restored->title, "List");
    EXPECT_EQ(restored->totalSelectedCount, 4);
    EXPECT_EQ(restored->importableCount, 3);
    EXPECT_EQ(restored->skippedItems, QList{plan.items[3]});
    EXPECT_EQ(ids(restored->pendingItems), (QStringList{"2", "3"}));
    EXPECT_EQ(restored->completedCount, 1);
    EXPECT_EQ(restored->enqueuedCount, 1);

    ASSERT_TRUE(runner.session->resume());
    ASSERT_TRUE(runner.waitForFinishes(1));
    // Entry 1 became a task before the restart and must not be enqueued again, and 2 fails, so
    // only 3 is left.
    EXPECT_EQ(runner.enqueuedInputs(), QStringList{plan.items[2].url});
    // The summary covers the whole import and not just the resumed part: the task made before the
    // restart and the one made after it give 2, with 1 skipped and 1 failed.
    EXPECT_EQ(runner.finishes[0].first, (SiteCollectionImportCompletionSummary{4, 2, 1, 1}));

    // Once the failure is retried successfully the finished import stays, with nothing left to
    // retry, until something replaces it.
    m_healed = true;
    ASSERT_TRUE(runner.session->retryFailures());
    ASSERT_TRUE(runner.waitForFinishes(2));
    EXPECT_EQ(runner.finishes[1].second, std::nullopt);
    ASSERT_TRUE(runner.session->progress());
    EXPECT_TRUE(runner.session->progress()->pendingItems.isEmpty());
    EXPECT_TRUE(runner.session->progress()->failures.isEmpty());
    // A new store is opened on the file for this comparison, so it reads what was written to disk
    // and not what the session holds in memory.
    EXPECT_EQ(loadCollectionImportProgress(*platform::makeJsonFileSettingsStore(file)), runner.session->progress());
    EXPECT_FALSE(runner.session->retryFailures());
    // Discarding removes the key itself rather than storing an empty progress, which the next
    // check confirms through another freshly opened store.
    runner.session->discard();
    EXPECT_FALSE(platform::makeJsonFileSettingsStore(file)->contains(kCollectionImportProgressKey));
}

// Records where and in which order the import's progress reaches a real settings file.
class WriteRecordingStore final : public platform::SettingsStore {
public:
    // Wraps a real file store, so the tests can compare the recorded writes with what ends up on
    // disk.
    explicit WriteRecordingStore(const QString &file) : m_file(platform::makeJsonFileSettingsStore(file)) {}
    std::optional<QJsonValue> value(const QString &key) const override { return m_file->value(key); }
    void setValue(const QString &key, const QJsonValue &value) override {
        // The progress is stored as JSON text inside a string value, so it has to be parsed again
        // to learn how many entries were pending. Other keys pass through unrecorded.
        if (key == QLatin1String(kCollectionImportProgressKey)) {
            const auto progress = siteCollectionImportProgressFromJson(
                QJsonDocument::fromJson(value.toString().toUtf8()).object());
            std::lock_guard lock(m_mutex);
            // A value that does not decode is recorded as -1, which no real progress can have, and
            // the test rejects it later. The lock ends with this block, before the file is
            // written.
            m_writes.append({progress ? progress->pendingItems.size() : -1, std::this_thread::get_id()});
        }
        m_file->setValue(key, value);
    }
    void remove(const QString &key) override { m_file->remove(key); }
    QStringList keys() const override { return m_file->keys(); }

    struct Write {
        qsizetype pending = 0;
        std::thread::id thread;
    };
    // Returns a copy made under the lock, so the caller can walk it while another thread is still
    // writing.
    QList<Write> recorded() const {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

private:
    std::shared_ptr<platform::SettingsStore> m_file;
    mutable std::mutex m_mutex;
    QList<Write> m_writes;
};

// A long import: while entries are pending the window's thread never writes the progress, no
// write ever goes back to an older progress, and the file ends with the finished import.
TEST_F(SiteCollectionImportTest, LongImportsStoreTheirProgressOffTheMainThreadInOrder) {
    QTemporaryDir dir;
    const QString file = dir.filePath("settings.json");
    auto store = std::make_shared<WriteRecordingStore>(file);
    // Enough entries for the progress to be stored many times while the import runs, which the
    // order check needs.
    constexpr int kEntries = 1500;
    QList<SiteCollectionPlanItem> items;
    for (int i = 0; i < kEntries; ++i)
        items.append(item(QString::number(i), QStringLiteral("/v/%1").arg(i)));
    const auto plan = planOf(items);
    {
        Runner runner(store, coordinator());
        ASSERT_TRUE(runner.session->start(plan, std::nullopt));
        // Waits directly rather than through waitForFinishes, because this import needs a longer
        // limit than the helper lets a test set.
        ASSERT_TRUE(test::waitUntil([&] { return runner.finishes.size() == 1 && !runner.session->isRunning(); },
                                    std::chrono::minutes(5)));
        EXPECT_EQ(runner.enqueued.size(), kEntries);
        EXPECT_EQ(loadCollectionImportProgress(*platform::makeJsonFileSettingsStore(file)), runner.session->progress());
    }
    const QList<WriteRecordingStore::Write> writes = store->recorded();
    ASSERT_FALSE(writes.isEmpty());
    EXPECT_EQ(writes.last().pending, 0);
    // The test's thread starts the session and takes the place of the window's thread.
    const std::thread::id main = std::this_thread::get_id();
    for (qsizetype i = 0; i < writes.size(); ++i) {
        EXPECT_GE(writes[i].pending, 0) << "write " << i;
        // Only writes with work left are tied to another thread. The final write with 0 pending
        // may come from either, so it is not checked.
        if (writes[i].pending > 0) {
            EXPECT_NE(writes[i].thread, main) << "write " << i << " with " << writes[i].pending << " pending";
        }
        // Neighbouring writes may be equal or skip values, such as 1500, 1490, 1490, 1200. A rise
        // would mean that an older progress had overwritten a newer one.
        if (i > 0) {
            EXPECT_LE(writes[i].pending, writes[i - 1].pending) << "write " << i;
        }
    }
}

TEST(SiteCollectionImportProgressJson, DecodesStoredLayouts) {
    SiteCollectionImportProgress progress;
    progress.sourcePageURL = kPage;
    progress.title = "List";
    progress.totalSelectedCount = 3;
    progress.importableCount = 2;
    // Each list gets one element, so the round trip and the damaged copies below also exercise the
    // decoding of nested items.
    progress.skippedItems = {item("s", "/v/s", false)};
    progress.pendingItems = {item("p", "/v/p")};
    progress.completedCount = 1;
    progress.failures = {{item("f", "/fail/f"), "reason"}};
    const QJsonObject json = toJson(progress);
    EXPECT_EQ(siteCollectionImportProgressFromJson(json), progress);

    struct Case {
        const char *name;
        std::function<void(QJsonObject &)> change;
        bool decodes;
    };
    const Case cases[] = {
        {"without title", [](QJsonObject &o) { o.remove("title"); }, true},
        {"unknown member", [](QJsonObject &o) { o.insert("future", 1); }, true},
        {"without failures", [](QJsonObject &o) { o.remove("failures"); }, false},
        {"fractional count", [](QJsonObject &o) { o.insert("completedCount", 1.5); }, false},
        {"bad pending item", [](QJsonObject &o) { o.insert("pendingItems", QJsonArray{QJsonObject{{"id", "p"}}}); }, false},
    };
    for (const auto &c : cases) {
        // Every case starts from the intact object, so a result depends on its one change and not
        // on those before it.
        QJsonObject changed = json;
        c.change(changed);
        EXPECT_EQ(siteCollectionImportProgressFromJson(changed).has_value(), c.decodes) << c.name;
    }

    // A stored value that does not decode is dropped when the import is restored.
    test::TestServices services;
    auto store = platform::makeMemorySettingsStore();
    // The text is valid JSON, but a number stands where the page address belongs, so it is the
    // decoding of the progress that fails and not the JSON parser.
    store->setValue(kCollectionImportProgressKey, "{\"sourcePageURL\":1}");
    const auto session =
        SiteCollectionImportSession::create({}, store, SiteParseCoordinator(services.services().cookieStore));
    EXPECT_FALSE(session->restore());
    EXPECT_FALSE(store->contains(kCollectionImportProgressKey));
}

} // namespace
} // namespace tarvio
