// The parse coordinator with test sites: search hops, routing, cookies, redirects, policies,
// cancellation and progress.
#include "sites/site_parse_coordinator.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"
#include "storage/localization.h"
#include "support/test_services.h"
#include "support/wait.h"
#include "test_site_handler.h"

#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace tarvio {
namespace {

using test::TestSiteHandler;
using test::testRoute;
using test::testSite;

// Expected texts are looked up through L() just as shown texts are, so comparisons hold in
// whichever interface language is set. The test sites' scripts report this step first, which makes
// it the mark of a parser having run.
QString helperStep() { return L(QStringLiteral("parse.step.callHelper")); }
// Unlike the helper step, no test script reports this one. In a progress list it therefore comes
// from the coordinator, between the parser that redirected and the parser of the target.
QString redirectStep() { return L(QStringLiteral("parse.step.siteRedirect")); }

// One parse as the caller sees it.
struct Probe {
    // Guards outcome and progress. A parse can still be running while the test thread goes on, so
    // callbacks and test may touch them at the same time.
    std::mutex mutex;
    // Empty until the parse completes.
    std::optional<SiteParseOutcome> outcome;
    QStringList progress;
    // Kept outside the mutex so that waiting tests can poll it cheaply. It counts instead of
    // flagging, so a second completion of the same parse would show.
    std::atomic<int> completions = 0;

    // Hands out a copy, so the caller can look at it without the lock. Call it only after
    // completions has risen above zero: before that the optional is empty and must not be
    // dereferenced.
    SiteParseOutcome result() {
        std::lock_guard lock(mutex);
        return *outcome;
    }
    QStringList steps() {
        std::lock_guard lock(mutex);
        return progress;
    }
};

// The callback holds a shared_ptr to the probe, so a parse that outlives the calling scope still
// has somewhere to write.
SiteParseProgress progressInto(const std::shared_ptr<Probe> &probe) {
    return [probe](const QString &text) {
        std::lock_guard lock(probe->mutex);
        probe->progress.append(text);
    };
}

SiteParseCompletion completionInto(const std::shared_ptr<Probe> &probe) {
    return [probe](SiteParseOutcome outcome) {
        {
            // The lock ends with the inner block, before the counter moves, so a test woken by the
            // count does not find the mutex still held here.
            std::lock_guard lock(probe->mutex);
            probe->outcome = std::move(outcome);
        }
        // Must come after the outcome is stored. Whoever sees a count above zero relies on
        // result() having a value; counting first would let a test read an empty optional.
        ++probe->completions;
    };
}

// Returns without waiting. The tests for early failures depend on that: they check the count
// straight after the call, and waiting here would hide a completion that came late.
std::shared_ptr<Probe> startParseOn(const SiteParseCoordinator &coordinator, const QString &input,
                                    const SiteParseRequestContext &context = {}) {
    auto probe = std::make_shared<Probe>();
    coordinator.parse(input, context, 0, progressInto(probe), completionInto(probe));
    return probe;
}

std::shared_ptr<Probe> parseAndWaitOn(const SiteParseCoordinator &coordinator, const QString &input,
                                      const SiteParseRequestContext &context = {}) {
    auto probe = startParseOn(coordinator, input, context);
    // An ASSERT macro needs a function returning void, so a timeout is recorded with EXPECT,
    // together with the input that caused it.
    EXPECT_TRUE(test::waitUntil([&] { return probe->completions.load() > 0; })) << input.toStdString();
    return probe;
}

// Builds the whole expected error, text and code, so tests compare errors by equality. Without a
// code given, the expected one is none.
SiteParseError failureText(const char *key, UserFacingErrorCode code = UserFacingErrorCode::none) {
    return VideoError::parse(L(QString::fromLatin1(key)), code);
}

QString queryValue(const QString &url, const char *key) {
    return QUrlQuery(QUrl(url)).queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
}

// Sets up six test sites anew for each test, so replaced scripts and recorded calls do not carry
// over. Sites are registered through static functions of the factory, not through this object,
// which is why the registry is reset both before and after a test.
class SiteParseCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        VideoSiteFactory::resetForTesting();

        // hop.test/N?stop=K redirects to hop.test/N+1 until N reaches K (forever without stop).
        m_hop = site("hop", {testRoute("page", {"hop.test"})});
        // For hop.test/0?stop=3 the script redirects at 0, 1 and 2 and returns media at 3, so it
        // runs four times. Without stop nothing here ends the chain; the coordinator has to.
        m_hop->script = [](const TestSiteHandler::Call &call, const SiteParseProgress &progress) {
            progress(helperStep());
            QUrl url(call.url);
            // Drops the leading slash: "/2" gives 2.
            const int n = url.path().mid(1).toInt();
            const QString stop = QUrlQuery(url).queryItemValue("stop");
            // The test for an empty stop is needed because an empty string converts to 0, and n >=
            // 0 would then end the endless chain at its first page.
            if (!stop.isEmpty() && n >= stop.toInt())
                return test::mediaOutcome("hop", call.url);
            // Only the path changes. The query stays in the URL, so stop travels along the whole
            // chain.
            url.setPath("/" + QString::number(n + 1));
            return test::redirectOutcome("hop", call.url, url.toString());
        };
        // youtube.test/watch?to=<target> redirects there; ?fail fails.
        m_video = site("youtube", {testRoute("watch", {"youtube.test"}, {"/watch"}, 10)});
        // The return type is spelled out because the branches return different types, an outcome
        // and a std::unexpected, from which a lambda cannot deduce a single one.
        m_video->script = [](const TestSiteHandler::Call &call, const SiteParseProgress &progress) -> SiteParseOutcome {
            progress(helperStep());
            const QString to = queryValue(call.url, "to");
            if (!to.isEmpty())
                return test::redirectOutcome("youtube", call.url, to);
            if (QUrlQuery(QUrl(call.url)).hasQueryItem("fail"))
                return std::unexpected(SiteParseError(VideoError::parse("boom")));
            return test::mediaOutcome("youtube", call.url);
        };
        m_vimeo = site("vimeo", {testRoute("video", {"vimeo.test"}, {}, 10)});
        m_hinted = site("hinted", {testRoute("page", {"hinted.test"}, {}, 10)});
        // Of the six sites only this one sets the flag. The policy test redirects here and to
        // vimeo.test to compare both behaviours.
        m_hinted->inheritsClientHint = true;
        // The domain has to be the host of the address the coordinator builds for "bilisearch:"
        // input, or the search would not reach this handler.
        m_search = site("bilibili", {testRoute("search", {"search.bilibili.com"}, {}, 10)});
        m_search->script = [](const TestSiteHandler::Call &call, const SiteParseProgress &progress) {
            progress(helperStep());
            return test::mediaOutcome("bilibili", call.url);
        };
        m_generic = site("generic", {testRoute("generic", {}, {}, -1000)});
        m_generic->customRouteMatch = [](const QString &url) -> std::optional<SiteRouteMatch> {
            const QUrl parsed(url);
            if (parsed.scheme() != "https" || parsed.host().isEmpty())
                return std::nullopt;
            return SiteRouteMatch{"generic", "generic", url, std::nullopt};
        };
        for (const auto &handler : {m_hop, m_video, m_vimeo, m_hinted, m_search, m_generic})
            VideoSiteFactory::registerHandler(handler);
    }

    void TearDown() override { VideoSiteFactory::resetForTesting(); }

    std::shared_ptr<Probe> startParse(const QString &input, const SiteParseRequestContext &context = {}) {
        return startParseOn(m_coordinator, input, context);
    }
    std::shared_ptr<Probe> parseAndWait(const QString &input, const SiteParseRequestContext &context = {}) {
        return parseAndWaitOn(m_coordinator, input, context);
    }

    // The factory and the fixture share one handler object, so a test can swap the script or read
    // the calls of the very handler the coordinator runs.
    static std::shared_ptr<TestSiteHandler> site(const char *key, QList<SiteRouteDescriptor> routes) {
        return std::make_shared<TestSiteHandler>(testSite(key, std::move(routes)));
    }

    // Must stay declared before m_coordinator: members are initialised in declaration order, and
    // the coordinator's initialiser already takes the cookie store from here.
    test::TestServices m_services;
    // The stored cookies the parsers get come from the services' cookie store.
    const SiteParseCoordinator m_coordinator{m_services.services().cookieStore};
    std::shared_ptr<TestSiteHandler> m_hop, m_video, m_vimeo, m_hinted, m_search, m_generic;
};

// The inputs are a page, a search and text that routes nowhere. All three must report
// cancellation, so the token counts before routing: "not a url" would otherwise fail as an
// unsupported site.
TEST_F(SiteParseCoordinatorTest, CancelledBeforeTheParse) {
    SiteParseRequestContext context;
    context.cancellationToken = std::make_shared<ParseCancellationToken>();
    context.cancellationToken->cancel();
    for (const char *input : {"https://vimeo.test/1", "bilisearch:cats", "not a url"}) {
        const auto probe = startParse(input, context);
        // Early failures complete before parse() returns.
        ASSERT_EQ(probe->completions.load(), 1) << input;
        ASSERT_FALSE(probe->result().has_value());
        EXPECT_TRUE(isCancellation(probe->result().error())) << input;
    }
    // Cancellation must also save the work, not just replace the result.
    EXPECT_TRUE(m_vimeo->calls().isEmpty());
    EXPECT_TRUE(m_search->calls().isEmpty());
}

TEST_F(SiteParseCoordinatorTest, CancelledWhileTheParserRuns) {
    std::promise<void> release;
    // Copied into the script below, which a plain std::future would not allow.
    std::shared_future<void> released = release.get_future().share();
    m_vimeo->script = [released](const TestSiteHandler::Call &call, const SiteParseProgress &) {
        // The limit keeps the parser from blocking forever should the release never come.
        released.wait_for(std::chrono::seconds(10));
        return test::mediaOutcome("vimeo", call.url);
    };
    SiteParseRequestContext context;
    context.cancellationToken = std::make_shared<ParseCancellationToken>();
    const auto probe = startParse("https://vimeo.test/1", context);
    // Waits until the parser is inside its script. Cancelling sooner could hit the check made
    // before the parse, which is the previous test's case.
    ASSERT_TRUE(test::waitUntil([&] { return !m_vimeo->calls().isEmpty(); }));
    EXPECT_EQ(m_vimeo->calls().first().token, context.cancellationToken);

    // The token is cancelled before the parser is let go. The other way round, the parse might
    // finish successfully before the cancellation is seen.
    context.cancellationToken->cancel();
    release.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return probe->completions.load() > 0; }));
    // The parser succeeded, but the caller gave up on it.
    ASSERT_FALSE(probe->result().has_value());
    EXPECT_TRUE(isCancellation(probe->result().error()));
    // Cancelling must not bring a completion of its own besides the one at the parser's end.
    EXPECT_EQ(probe->completions.load(), 1);
}

TEST_F(SiteParseCoordinatorTest, ARunningParseOutlivesItsCoordinator) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    m_vimeo->script = [released](const TestSiteHandler::Call &call, const SiteParseProgress &) {
        released.wait_for(std::chrono::seconds(10));
        return test::redirectOutcome("vimeo", call.url, "https://hop.test/0?stop=0");
    };
    // Saved for the redirect's target, so the last check shows that the cookie store is still read
    // once the coordinator is gone.
    m_services.services().cookieStore->saveCookies({{"hop", "1"}}, "hop");
    std::shared_ptr<Probe> probe;
    {
        const SiteParseCoordinator coordinator(m_services.services().cookieStore);
        probe = startParseOn(coordinator, "https://vimeo.test/1");
        // This wait belongs inside the block: the coordinator may only be destroyed once the
        // parser is known to be running.
        ASSERT_TRUE(test::waitUntil([&] { return !m_vimeo->calls().isEmpty(); }));
    }
    // The redirect is followed after the coordinator that started the parse is gone.
    release.set_value();
    ASSERT_TRUE(test::waitUntil([&] { return probe->completions.load() > 0; }));
    ASSERT_TRUE(probe->result().has_value());
    EXPECT_EQ(siteKeyOf(*probe->result()), "hop");
    ASSERT_EQ(m_hop->calls().size(), 1);
    EXPECT_EQ(m_hop->calls().first().cookies, (CookieMap{{"hop", "1"}}));
}

TEST_F(SiteParseCoordinatorTest, RedirectDepth) {
    // parserCalls adds up both sites. From youtube.test with stop=2 the calls are youtube, 0, 1
    // and 2, where 2 returns media. With stop=3 the same four run, but 2 redirects once more, and
    // that redirect is refused without calling a parser.
    const struct {
        const char *input;
        int parserCalls;
        bool succeeds;
    } cases[] = {
        {"https://hop.test/0?stop=0", 1, true},
        {"https://hop.test/0?stop=3", 4, true},                 // three redirects are followed
        {"https://hop.test/0", 4, false},                       // the fourth is a loop
        {"https://youtube.test/watch?to=https://hop.test/0?stop%3D2", 4, true},
        {"https://youtube.test/watch?to=https://hop.test/0?stop%3D3", 4, false},
    };
    for (const auto &c : cases) {
        // The handlers collect calls across all cases, so each case is measured as the difference
        // from here.
        const int before = m_hop->calls().size() + m_video->calls().size();
        const auto probe = parseAndWait(c.input);
        EXPECT_EQ(m_hop->calls().size() + m_video->calls().size() - before, c.parserCalls) << c.input;
        const SiteParseOutcome outcome = probe->result();
        if (c.succeeds) {
            ASSERT_TRUE(outcome.has_value()) << c.input;
            EXPECT_EQ(siteExtractionResultKind(*outcome), SiteExtractionResultKind::media) << c.input;
        } else {
            ASSERT_FALSE(outcome.has_value()) << c.input;
            EXPECT_EQ(outcome.error(), failureText("error.redirectLoop")) << c.input;
        }
    }

    // A search hop counts as one level: search, then three parses, the last redirect fails.
    m_search->script = [](const TestSiteHandler::Call &call, const SiteParseProgress &) {
        return test::redirectOutcome("bilibili", call.url, "https://hop.test/0");
    };
    const auto probe = parseAndWait("bilisearch:cats");
    EXPECT_EQ(probe->result(), SiteParseOutcome(std::unexpected(failureText("error.redirectLoop"))));
    // The target has no stop and would redirect forever, so the error can only come from the depth
    // limit. The search itself is not repeated.
    EXPECT_EQ(m_search->calls().size(), 1);
}

TEST_F(SiteParseCoordinatorTest, RedirectTargetsAndPolicies) {
    // Carries "ios" as its client, distinct from the "web" hint of the cases, so the expected
    // policy tells which of the two was used.
    const auto youtubePolicy =
        makeDownloadParsePolicy("youtube", DownloadParseMode::standard, YouTubeSiteParseOptions{"ios", false});
    // The parameters run site, route, hint, but the text takes the hint first: ("vimeo", "video",
    // "") gives {"hint":"","route":"video"}. Policies are compared whole, so the key order and
    // spacing must match what the test sites produce.
    const auto testPolicy = [](const char *site, const char *route, const char *hint) {
        return DownloadParsePolicy{site, DownloadParseMode::standard,
                                   QStringLiteral(R"({"hint":"%1","route":"%2"})").arg(hint, route)};
    };
    const struct {
        const char *input;
        std::optional<DownloadParsePolicy> policy;
        std::optional<QString> hint;
        std::shared_ptr<TestSiteHandler> target;
        std::optional<DownloadParsePolicy> targetPolicy;
    } cases[] = {
        // A site that does not inherit the hint gets its own page policy without one.
        {"https://youtube.test/watch?to=https://vimeo.test/5", youtubePolicy, "web", m_vimeo,
         testPolicy("vimeo", "video", "")},
        // One that does takes the caller's hint, else the client of the old YouTube options.
        {"https://youtube.test/watch?to=https://hinted.test/5", youtubePolicy, "web", m_hinted,
         testPolicy("hinted", "page", "web")},
        {"https://youtube.test/watch?to=https://hinted.test/5", youtubePolicy, std::nullopt, m_hinted,
         testPolicy("hinted", "page", "ios")},
        // No policy stays none; a redirect within the site keeps the policy as it is.
        {"https://youtube.test/watch?to=https://vimeo.test/6", std::nullopt, "web", m_vimeo, std::nullopt},
        {"https://hop.test/0?stop=1", testPolicy("hop", "page", "web"), std::nullopt, m_hop,
         testPolicy("hop", "page", "web")},
        // Only the catch-all accepts the target.
        {"https://youtube.test/watch?to=https://example.org/page", std::nullopt, std::nullopt, m_generic,
         std::nullopt},
    };
    for (const auto &c : cases) {
        // The fields are hint, policy and token in that order. A null token is a parse that nobody
        // can cancel.
        const auto probe = parseAndWait(c.input, SiteParseRequestContext{c.hint, c.policy, nullptr});
        ASSERT_TRUE(probe->result().has_value()) << c.input;
        EXPECT_EQ(siteKeyOf(*probe->result()), c.target->siteName()) << c.input;
        ASSERT_FALSE(c.target->calls().isEmpty()) << c.input;
        // Several cases end at the same handler, so only its latest call belongs to this one.
        EXPECT_EQ(c.target->calls().last().parsePolicy, c.targetPolicy) << c.input;
    }

    // A target that nothing accepts.
    const auto lost = parseAndWait("https://youtube.test/watch?to=ftp://files.test/x");
    // Even the catch-all refuses ftp. As a redirect target that is a failed resolve; the same kind
    // of address typed in directly is an unsupported site instead.
    EXPECT_EQ(lost->result(), SiteParseOutcome(std::unexpected(failureText("error.redirectResolveFailed"))));
}

// Also covers how search text is cleaned up: blanks around the whole input and around the keyword
// go, those inside stay. The "&" must be escaped as %26, or it would end the keyword and start
// another query item.
TEST_F(SiteParseCoordinatorTest, ProgressSteps) {
    const struct {
        const char *input;
        QStringList steps;
        const char *parsedURL;
    } cases[] = {
        {"  bilisearch:  cats \n", {L(QStringLiteral("parse.step.search")).arg(QStringLiteral("bilibili"), QStringLiteral("cats")), helperStep()},
         "https://search.bilibili.com/all?keyword=cats&page=1"},
        {"bilisearch:tom & jerry", {L(QStringLiteral("parse.step.search")).arg(QStringLiteral("bilibili"), QStringLiteral("tom & jerry")), helperStep()},
         "https://search.bilibili.com/all?keyword=tom%20%26%20jerry&page=1"},
        {"https://youtube.test/watch?to=https://hop.test/1?stop%3D1", {helperStep(), redirectStep(), helperStep()},
         "https://hop.test/1?stop=1"},
    };
    for (const auto &c : cases) {
        const auto probe = parseAndWait(c.input);
        const SiteParseOutcome outcome = probe->result();
        ASSERT_TRUE(outcome.has_value()) << c.input;
        // Compares the whole list in order, so a missing, repeated or late step fails the case.
        EXPECT_EQ(probe->steps(), c.steps) << c.input;
        const auto *media = mediaDescriptor(*outcome);
        ASSERT_TRUE(media);
        // The scripts put the URL they were called with into the result, so this shows what the
        // last parser in the chain received.
        EXPECT_EQ(media->parsedVideoInfo.pageUrl, c.parsedURL) << c.input;
    }
}

TEST_F(SiteParseCoordinatorTest, RoutingFailuresAndCookies) {
    // Early failures complete synchronously.
    for (const char *input : {"not a url", "ftp://files.test/a", "https:///nohost", ""}) {
        // Started without waiting, as a wait would also accept a later completion. The inputs
        // cover text without a scheme, a scheme no site takes, a missing host and empty input.
        const auto probe = startParse(input);
        ASSERT_EQ(probe->completions.load(), 1) << input;
        EXPECT_EQ(probe->result(), SiteParseOutcome(std::unexpected(failureText("error.unsupportedSite", UserFacingErrorCode::unsupported)))) << input;
    }
    // A parser's own failure is passed on unchanged.
    const auto failed = parseAndWait("https://youtube.test/watch?fail");
    EXPECT_EQ(failed->result(), SiteParseOutcome(std::unexpected(SiteParseError(VideoError::parse("boom")))));

    // The parser gets the site's stored cookies, the caller's policy and token.
    m_services.services().cookieStore->saveCookies({{"sid", "s1"}, {"lang", "en"}}, "vimeo");
    SiteParseRequestContext context{std::nullopt, makeDownloadParsePolicy("vimeo"),
                                    std::make_shared<ParseCancellationToken>()};
    const auto probe = parseAndWait("https://vimeo.test/9", context);
    ASSERT_TRUE(probe->result().has_value());
    const auto call = m_vimeo->calls().last();
    EXPECT_EQ(call.url, "https://vimeo.test/9");
    EXPECT_EQ(call.cookies, (CookieMap{{"sid", "s1"}, {"lang", "en"}}));
    EXPECT_EQ(call.parsePolicy, context.parsePolicy);
    EXPECT_EQ(call.token, context.cancellationToken);
    EXPECT_TRUE(m_video->calls().isEmpty() || m_video->calls().last().cookies.isEmpty());
}

// A page routed where its input came in is parsed on that route with the cookies read there:
// nothing is routed or read again. A redirect target is a page of its own: routed once, and its
// site's cookies read once.
TEST_F(SiteParseCoordinatorTest, ARoutedPageIsParsedWithoutRoutingOrReadingCookiesAgain) {
    CookieManager &store = *m_services.services().cookieStore;
    // Differs from the cookies later put into the route by hand, so the value the parser receives
    // tells where it came from.
    store.saveCookies({{"sid", "stored"}}, "vimeo");
    store.saveCookies({{"hop", "1"}}, "hop");
    // Guards both lists, since routing and cookie reads may happen on the parse's thread while the
    // test looks at them.
    std::mutex lock;
    QStringList routed;
    QStringList read;
    // Returns what was recorded and empties the list in one locked step, so each check covers only
    // what happened since the previous one.
    auto taken = [&](QStringList &list) {
        std::lock_guard guard(lock);
        return std::exchange(list, {});
    };
    VideoSiteFactory::setRoutingObserver([&](const QString &url) {
        std::lock_guard guard(lock);
        routed.append(url);
    });
    store.setReadObserver([&](const QString &site) {
        std::lock_guard guard(lock);
        read.append(site);
    });
    auto parseRouted = [&](const SiteRoute &route, const SiteParseRequestContext &context = {}) {
        auto probe = std::make_shared<Probe>();
        m_coordinator.parseRouted(route, context, progressInto(probe), completionInto(probe));
        EXPECT_TRUE(test::waitUntil([&] { return probe->completions.load() > 0; })) << route.url.toStdString();
        return probe;
    };

    std::optional<SiteRoute> page = VideoSiteFactory::route("https://vimeo.test/9");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->siteKey, "vimeo");
    EXPECT_EQ(page->handler, m_vimeo);
    EXPECT_TRUE(page->isSpecific());
    // Uses up the routing done by the test itself; what is recorded from here on is the
    // coordinator's doing.
    EXPECT_EQ(taken(routed), QStringList{"https://vimeo.test/9"});
    // The route carries its cookies into the parse. They match nothing in the store, so a fresh
    // read would show in the parser's call.
    page->cookies = {{"sid", "as read where the input came in"}};
    const SiteParseRequestContext context{std::nullopt, makeDownloadParsePolicy("vimeo"),
                                          std::make_shared<ParseCancellationToken>()};
    const auto parsed = parseRouted(*page, context);
    ASSERT_TRUE(parsed->result().has_value());
    const auto call = m_vimeo->calls().last();
    EXPECT_EQ(call.url, "https://vimeo.test/9");
    EXPECT_EQ(call.cookies, page->cookies);
    EXPECT_EQ(call.parsePolicy, context.parsePolicy);
    EXPECT_EQ(call.token, context.cancellationToken);
    EXPECT_EQ(taken(routed), QStringList());
    EXPECT_EQ(taken(read), QStringList());

    // The redirect's target: one routing, one read of its own site's cookies.
    std::optional<SiteRoute> redirecting = VideoSiteFactory::route("https://youtube.test/watch?to=https://hop.test/0?stop%3D0");
    ASSERT_TRUE(redirecting);
    // Drops the routing just done by hand, leaving only that of the redirect target for the check
    // below.
    taken(routed);
    const auto followed = parseRouted(*redirecting);
    ASSERT_TRUE(followed->result().has_value());
    EXPECT_EQ(siteKeyOf(*followed->result()), "hop");
    EXPECT_EQ(m_hop->calls().last().cookies, (CookieMap{{"hop", "1"}}));
    EXPECT_EQ(taken(routed), QStringList{"https://hop.test/0?stop=0"});
    // youtube is absent although its route was given no cookies here: for the routed page itself
    // the store is not asked, even then.
    EXPECT_EQ(taken(read), QStringList{"hop"});

    // A parse by URL routes and reads once too.
    ASSERT_TRUE(parseAndWait("https://vimeo.test/10")->result().has_value());
    // The same site as above, but entered by URL, so now the stored value arrives instead of the
    // one set by hand.
    EXPECT_EQ(m_vimeo->calls().last().cookies, (CookieMap{{"sid", "stored"}}));
    EXPECT_EQ(taken(routed), QStringList{"https://vimeo.test/10"});
    EXPECT_EQ(taken(read), QStringList{"vimeo"});

    // A route without a parser, and a cancelled parse, end before any parser runs.
    const auto unsupported = std::make_shared<Probe>();
    // A default route has no handler. The call is made directly, not through the waiting helper,
    // because completion must have happened by the time it returns.
    m_coordinator.parseRouted(SiteRoute{}, {}, progressInto(unsupported), completionInto(unsupported));
    ASSERT_EQ(unsupported->completions.load(), 1);
    EXPECT_EQ(unsupported->result(), SiteParseOutcome(std::unexpected(failureText("error.unsupportedSite", UserFacingErrorCode::unsupported))));
    // Has to follow the successful parses above, which used this same token.
    context.cancellationToken->cancel();
    const auto cancelled = std::make_shared<Probe>();
    // The handler has already parsed twice in this test, so the check compares with this count,
    // not with zero.
    const qsizetype vimeoCalls = m_vimeo->calls().size();
    m_coordinator.parseRouted(*page, context, progressInto(cancelled), completionInto(cancelled));
    ASSERT_EQ(cancelled->completions.load(), 1);
    EXPECT_TRUE(isCancellation(cancelled->result().error()));
    EXPECT_EQ(m_vimeo->calls().size(), vimeoCalls);

    // The observer refers to local variables of this test, so it is removed before they go out of
    // scope; a later cookie read would otherwise reach into them.
    store.setReadObserver({});
}

} // namespace
} // namespace tarvio
