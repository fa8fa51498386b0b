/*
 * Checks that buildParsePolicy() passes its last two arguments to the handler registered under the
 * key, and otherwise returns a policy holding little more than the key.
 */
#include "manager/planners/parse_policy_builder.h"
#include "sites/test_site_handler.h"
#include "sites/video_site_factory.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

TEST(ParsePolicyBuilder, AsksTheRegisteredSite) {
    // The registry belongs to the factory, not to this test, so it is emptied here and again at
    // the end to keep handlers from leaking between tests.
    VideoSiteFactory::resetForTesting();
    auto facts = test::testSite("alpha", {test::testRoute("video", {"alpha.test"})});
    facts.capabilities.supportsPlaylist = true;
    const auto handler = std::make_shared<test::TestSiteHandler>(facts);
    VideoSiteFactory::registerHandler(handler);

    const QString page = QStringLiteral("https://alpha.test/v/1");
    EXPECT_EQ(buildParsePolicy("alpha", page, QStringLiteral("ios")), handler->buildParsePolicy(page, "ios"));
    EXPECT_EQ(buildParsePolicy("alpha", std::nullopt, std::nullopt), handler->buildParsePolicy(std::nullopt));
    // Without this, both equalities above would also hold for policies that ignored the arguments.
    EXPECT_NE(handler->buildParsePolicy(page, "ios"), handler->buildParsePolicy(std::nullopt));
    // Unknown and differently cased keys get a bare policy.
    for (const char *key : {"Alpha", "", "beta"}) {
        EXPECT_EQ(buildParsePolicy(key, page, QStringLiteral("ios")),
                  (DownloadParsePolicy{key, DownloadParseMode::standard, std::nullopt}))
            << key;
    }
    VideoSiteFactory::resetForTesting();
}

} // namespace
} // namespace tarvio
