// Collection plans built from the collections a parse reports: site keys per entry, import
// permission, titles, order and duplicates.
#include "sites/site_collection_plan.h"
#include "sites/site_parse_coordinator.h"
#include "sites/video_site_factory.h"
#include "support/test_services.h"
#include "support/wait.h"
#include "test_site_handler.h"

#include <QJsonDocument>

#include <gtest/gtest.h>

#include <mutex>

namespace tarvio {
namespace {

using test::TestSiteHandler;
using test::testRoute;
using test::testSite;

// The one address that alpha's handler answers with a collection. Its host has to be alpha's, or
// the coordinator would not route it there.
const QString kCollectionPage = QStringLiteral("https://alpha.test/list");

// The parameters put the address before the title so that the two optional ones can be left out,
// while the struct has the title second. The call below therefore changes the order.
SiteCollectionEntry entry(const QString &id, const QString &url, std::optional<QString> title = std::nullopt,
                          std::optional<QString> siteKey = std::nullopt) {
    return SiteCollectionEntry{id, std::move(title), url, std::move(siteKey)};
}

// Registers two sites, alpha.test and beta.test, so an address on any other host has no site. The
// parse's result is waited for and may come from another thread, which is why m_mutex guards both
// the scripted collection and the outcome.
class SiteCollectionPlanTest : public ::testing::Test {
protected:
    void SetUp() override {
        VideoSiteFactory::resetForTesting();
        m_alpha = std::make_shared<TestSiteHandler>(testSite("alpha", {testRoute("video", {"alpha.test"})}));
        m_beta = std::make_shared<TestSiteHandler>(testSite("beta", {testRoute("video", {"beta.test"})}));
        // The collection page answers with whatever descriptor the test puts in m_collection.
        m_alpha->script = [this](const TestSiteHandler::Call &call, const SiteParseProgress &) -> SiteParseOutcome {
            // Any other address on alpha is an ordinary media page.
            if (call.url != kCollectionPage)
                return test::mediaOutcome("alpha", call.url);
            // The lock is held while the result is built from m_collection, because the return
            // value is made before the guard is destroyed.
            std::lock_guard lock(m_mutex);
            return SiteExtractionResult(m_collection);
        };
        VideoSiteFactory::registerHandler(m_alpha);
        VideoSiteFactory::registerHandler(m_beta);
    }
    // The factory outlives the fixture, while alpha's script holds a pointer to it, so the
    // registrations must not stay behind.
    void TearDown() override { VideoSiteFactory::resetForTesting(); }

    // The plan of the collection page, parsed through the coordinator like any page.
    SiteCollectionPlan parsedPlan(const NormalizedCollectionDescriptor &collection) {
        {
            // The lock ends with this block, before the parse starts. The script takes the same
            // mutex, which isn't recursive, so holding it across the call could block for good.
            std::lock_guard lock(m_mutex);
            m_collection = collection;
        }
        std::optional<SiteParseOutcome> outcome;
        const SiteParseCoordinator coordinator(m_services.services().cookieStore);
        coordinator.parse(kCollectionPage, {}, 0, {}, [&](SiteParseOutcome result) {
            std::lock_guard lock(m_mutex);
            outcome = std::move(result);
        });
        // The condition locks anew for each look, which leaves the callback room to store the
        // outcome in between.
        EXPECT_TRUE(test::waitUntil([&] {
            std::lock_guard lock(m_mutex);
            return outcome.has_value();
        }));
        std::lock_guard lock(m_mutex);
        // Looks through three layers: whether an outcome arrived, whether it is a success, and
        // whether it is a collection. The pointer leads into the outcome, so it is valid only as
        // long as that is.
        const auto *descriptor = outcome && *outcome ? collectionDescriptor(**outcome) : nullptr;
        EXPECT_NE(descriptor, nullptr);
        // Without a descriptor the test has already failed; an empty plan lets the remaining
        // checks run without a null access.
        return descriptor ? SiteCollectionPlanBuilder::build(*descriptor) : SiteCollectionPlan{};
    }

    test::TestServices m_services;
    std::shared_ptr<TestSiteHandler> m_alpha;
    std::shared_ptr<TestSiteHandler> m_beta;
    std::mutex m_mutex;
    // Written by parsedPlan and read by alpha's script, both under m_mutex.
    NormalizedCollectionDescriptor m_collection;
};

// Every entry becomes an item, in order and with repeats. A missing title is replaced by the
// address, but an empty one is kept, and a missing site key is found by routing the entry's
// address.
TEST_F(SiteCollectionPlanTest, PlansEveryEntryOfPlaylistsAndMultiEntryPages) {
    // An entry with the title and site key its item should end up with. No site key means that no
    // site takes the address.
    struct Case {
        SiteCollectionEntry entry;
        QString title;
        std::optional<QString> siteKey;
    };
    const Case cases[] = {
        {entry("1", "https://alpha.test/v/1", "One"), "One", "alpha"},
        {entry("2", "https://beta.test/v/2"), "https://beta.test/v/2", "beta"},
        {entry("3", "https://alpha.test/v/3", ""), "", "alpha"},
        // The entry's own site key wins over routing.
        {entry("4", "https://alpha.test/v/4", "Four", "beta"), "Four", "beta"},
        {entry("5", "https://nowhere.test/v/5", "Five"), "Five", std::nullopt},
        // Repeated id and URL: kept as a second item.
        {entry("1", "https://alpha.test/v/1", "One"), "One", "alpha"},
    };

    for (const auto kind : {SiteCollectionKind::playlist, SiteCollectionKind::multiEntry}) {
        // Forbidding the import changes only whether items are supported. Their titles and site
        // keys are still worked out.
        for (const bool allowsImport : {true, false}) {
            NormalizedCollectionDescriptor collection;
            collection.kind = kind;
            collection.siteKey = "alpha";
            collection.route = SiteRouteMatch{"alpha", "video", kCollectionPage, std::nullopt};
            collection.pageURL = kCollectionPage;
            collection.title = "Mixed";
            collection.allowsImport = allowsImport;
            collection.warnings = {"cut to 6"};
            for (const auto &c : cases)
                collection.entries.append(c.entry);

            const SiteCollectionPlan plan = parsedPlan(collection);
            SCOPED_TRACE(rawValue(kind).toStdString() + (allowsImport ? " allowed" : " forbidden"));
            EXPECT_EQ(plan.kind, kind);
            EXPECT_EQ(plan.siteKey, "alpha");
            EXPECT_EQ(plan.pageURL, kCollectionPage);
            EXPECT_EQ(plan.title, "Mixed");
            EXPECT_EQ(plan.allowsImport, allowsImport);
            EXPECT_EQ(plan.warnings, QStringList{"cut to 6"});
            ASSERT_EQ(plan.items.size(), std::size(cases));
            for (size_t i = 0; i < std::size(cases); ++i) {
                const auto &c = cases[i];
                // An item is supported only if the collection may be imported and a site is known;
                // either one alone isn't enough.
                const SiteCollectionPlanItem expected{c.entry.id, c.title, c.entry.url, c.siteKey,
                                                      allowsImport && c.siteKey.has_value()};
                EXPECT_EQ(plan.items.at(i), expected) << "entry " << i;
            }
            // Of the six entries only the one on nowhere.test has no site, which leaves five.
            EXPECT_EQ(plan.supportedCount(), allowsImport ? 5 : 0);
        }
    }
}

// An empty collection is still a valid one: the kind is passed on and a missing title stays
// missing, without the page address in its place.
TEST_F(SiteCollectionPlanTest, EmptyCollectionGivesAnEmptyPlan) {
    NormalizedCollectionDescriptor collection;
    collection.kind = SiteCollectionKind::multiEntry;
    collection.siteKey = "alpha";
    collection.pageURL = kCollectionPage;
    collection.allowsImport = true;
    const SiteCollectionPlan plan = parsedPlan(collection);
    EXPECT_TRUE(plan.items.isEmpty());
    EXPECT_EQ(plan.supportedCount(), 0);
    EXPECT_EQ(plan.kind, SiteCollectionKind::multiEntry);
    EXPECT_EQ(plan.title, std::nullopt);
}

// More entries than a plan keeps: the first ones become items in order, those without a site
// key (spread over the whole list, so over every thread that routes) each with the site its own
// URL routes to, and the rest add to the not-shown count the producer gave.
TEST_F(SiteCollectionPlanTest, KeepsAtMostTheCapInOrderAndCountsTheRest) {
    NormalizedCollectionDescriptor collection;
    collection.siteKey = "alpha";
    collection.pageURL = kCollectionPage;
    collection.allowsImport = true;
    collection.notShownCount = 5;
    // A few entries past the cap are enough to tell dropped ones from counted ones.
    constexpr qsizetype kOver = 4;
    // Every 1000th entry has no site key, and the host changes at the same step: entry 0 is on
    // alpha.test, 1000 on beta.test, 2000 on nowhere.test and 3000 on alpha.test again.
    constexpr qsizetype kRoutedEvery = 1000;
    const QString hosts[] = {"https://alpha.test/v/", "https://beta.test/v/", "https://nowhere.test/v/"};
    collection.entries.reserve(kMaxCollectionEntries + kOver);
    for (qsizetype i = 0; i < kMaxCollectionEntries + kOver; ++i) {
        const qsizetype site = (i / kRoutedEvery) % 3;
        collection.entries.append(entry(QString::number(i), hosts[site] + QString::number(i), std::nullopt,
                                        i % kRoutedEvery == 0 ? std::nullopt : std::optional<QString>("own")));
    }

    // Calls the builder directly, since neither the page parse nor the coordinator matters for the
    // cap.
    const SiteCollectionPlan plan = SiteCollectionPlanBuilder::build(collection);
    ASSERT_EQ(plan.items.size(), kMaxCollectionEntries);
    // The producer's 5 and the 4 dropped here make 9; the builder adds to the count and doesn't
    // replace it.
    EXPECT_EQ(plan.notShownCount, 5 + kOver);
    const std::optional<QString> routed[] = {"alpha", "beta", std::nullopt};
    int unsupported = 0;
    for (qsizetype i = 0; i < plan.items.size(); ++i) {
        const SiteCollectionPlanItem &item = plan.items[i];
        const qsizetype site = (i / kRoutedEvery) % 3;
        // The same arithmetic as when the entries were made. The key "own" belongs to no
        // registered site, yet such an item counts as supported, because a given key isn't looked
        // up.
        const std::optional<QString> expected = i % kRoutedEvery == 0 ? routed[site] : std::optional<QString>("own");
        unsupported += expected ? 0 : 1;
        // One combined check that stops at the first wrong item, so a shifted order gives a single
        // failure and not one for each item after it.
        if (item.id != QString::number(i) || item.url != hosts[site] + QString::number(i) || item.siteKey != expected ||
            item.isSupported != expected.has_value()) {
            ADD_FAILURE() << "item " << i << ": " << item.id.toStdString() << " " << item.url.toStdString();
            break;
        }
    }
    // Makes sure that an entry without a site was among those kept. That takes a cap above 2000;
    // with a smaller one the nowhere.test case would go untested.
    EXPECT_GT(unsupported, 0);
    EXPECT_EQ(plan.supportedCount(), kMaxCollectionEntries - unsupported);
}

// Decoding ignores unknown members and treats a null site key like a missing one, but a missing
// title or a member of the wrong type refuses the whole item.
TEST(SiteCollectionPlanItemJson, RoundTripsAndRejectsBadMembers) {
    const SiteCollectionPlanItem item{"7", "Seven", "https://alpha.test/v/7", "alpha", true};
    EXPECT_EQ(siteCollectionPlanItemFromJson(toJson(item)), item);
    SiteCollectionPlanItem noSite = item;
    noSite.siteKey.reset();
    noSite.isSupported = false;
    // An unset site key is left out when writing, not written as null.
    EXPECT_FALSE(toJson(noSite).contains("siteKey"));
    EXPECT_EQ(siteCollectionPlanItemFromJson(toJson(noSite)), noSite);

    struct Case {
        const char *json;
        bool decodes;
    };
    const Case cases[] = {
        {R"({"id":"7","title":"Seven","url":"u","isSupported":true,"siteKey":null,"extra":1})", true},
        {R"({"id":"7","url":"u","isSupported":true})", false},
        {R"({"id":"7","title":"Seven","url":"u","isSupported":"yes"})", false},
        {R"({"id":7,"title":"Seven","url":"u","isSupported":true})", false},
        {R"({"id":"7","title":"Seven","url":"u","isSupported":true,"siteKey":3})", false},
    };
    for (const auto &c : cases) {
        // Text that isn't valid JSON would give an empty object here, and that is refused too. The
        // rows expected to fail must therefore be well-formed, or they would pass without testing
        // their member.
        const auto object = QJsonDocument::fromJson(c.json).object();
        EXPECT_EQ(siteCollectionPlanItemFromJson(object).has_value(), c.decodes) << c.json;
    }
}

} // namespace
} // namespace tarvio
