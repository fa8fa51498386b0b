// The parse flow's own rules on a scripted site: how progress texts become steps, what each kind
// of result shows, and what cancelling leaves.
#include "manager/download_manager.h"
#include "support/manager_fixture.h"

#include "manager/intake/parse_flow.h"
#include "sites/test_site_handler.h"
#include "sites/video_site_factory.h"
#include "storage/localization.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using test::TestSiteHandler;

class DownloadManagerParseFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        VideoSiteFactory::resetForTesting();
        m_site = std::make_shared<TestSiteHandler>(
            test::testSite(QStringLiteral("scripted"), {test::testRoute(QStringLiteral("page"), {QStringLiteral("scripted.test")})}));
        // The path says what the page gives.
        m_site->script = [](const TestSiteHandler::Call &call, const SiteParseProgress &progress) -> SiteParseOutcome {
            const QString path = QUrl(call.url).path();
            if (path == QLatin1String("/steps")) {
                const QString waiting = L(QStringLiteral("parse.step.waitingSeconds"));
                for (const QString &text : {QStringLiteral("a"), QStringLiteral("a"), QString(), waiting.arg(1), waiting.arg(2),
                                            QStringLiteral("b")})
                    progress(text);
            }
            if (path == QLatin1String("/forbidden"))
                return std::unexpected(SiteParseError(
                    VideoError::parse(QStringLiteral("HTTP Error 403: Forbidden"), UserFacingErrorCode::accessDenied)));
            // A failure without a code is told as such, whatever its words say.
            if (path == QLatin1String("/words"))
                return std::unexpected(SiteParseError(
                    VideoError::parse(QStringLiteral("HTTP Error 429: Too Many Requests; sign in with --cookies"))));
            // The extractor's own output when the page's host name does not resolve, with the code
            // the extractor gave it.
            if (path == QLatin1String("/login"))
                return std::unexpected(SiteParseError(VideoError::parse(
                    QStringLiteral("tarvio_helper 解析失败: ERROR: [generic] login: Unable to download webpage: <urlopen "
                                   "error [Errno -2] Name or service not known> (caused by TransportError('<urlopen "
                                   "error [Errno -2] Name or service not known>'))"),
                    UserFacingErrorCode::network)));
            return test::mediaOutcome(QStringLiteral("scripted"), call.url + QStringLiteral("#canonical"));
        };
        VideoSiteFactory::registerHandler(m_site);
        m_manager = test::makeManager(m_services.services(), {.loadPersistedState = false});
    }
    void TearDown() override {
        m_manager.reset();
        VideoSiteFactory::resetForTesting();
    }

    bool parse(const QString &path) {
        m_manager->parseFlow().handleAddUrl(QStringLiteral("https://scripted.test") + path, QStringLiteral("manual"));
        return test::waitUntil([&] { return !m_manager->parseFlow().isParsing(); });
    }

    test::TestServices m_services;
    std::shared_ptr<TestSiteHandler> m_site;
    std::unique_ptr<DownloadManager> m_manager;
};

TEST_F(DownloadManagerParseFlowTest, ProgressTextsBecomeStepsAndResultsTheirViews) {
    ASSERT_TRUE(parse(QStringLiteral("/steps")));
    // A repeated text once, no empty one, successive waiting texts on one line.
    EXPECT_EQ(m_manager->parseFlow().parseSteps(),
              (QStringList{QStringLiteral("a"), L(QStringLiteral("parse.step.waitingSeconds")).arg(2), QStringLiteral("b")}));
    ASSERT_TRUE(m_manager->parseFlow().parsedVideoInfo());
    // The page's own URL becomes the input.
    EXPECT_EQ(m_manager->parseFlow().currentRawInput(), QStringLiteral("https://scripted.test/steps#canonical"));
    EXPECT_TRUE(m_manager->parseFlow().showPreviewSheet());

    // The failure reaches the window as its code, with the parse's own words as detail.
    struct Case {
        const char *path;
        UserFacingErrorCode failure;
    };
    const Case cases[] = {
        {"/forbidden", UserFacingErrorCode::accessDenied},
        {"/words", UserFacingErrorCode::none},
        // A network problem, not a link to check nor a login to make.
        {"/login", UserFacingErrorCode::network},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(parse(QString::fromUtf8(c.path)));
        ASSERT_TRUE(m_manager->parseFlow().parseError());
        EXPECT_EQ(m_manager->parseFlow().parseError()->code, ParseNotice::Code::parseFailed);
        EXPECT_EQ(m_manager->parseFlow().parseError()->failure, c.failure);
        EXPECT_TRUE(m_manager->parseFlow().parseError()->detail.startsWith(L(QStringLiteral("error.parse"))))
            << m_manager->parseFlow().parseError()->detail.toStdString();
        EXPECT_FALSE(m_manager->parseFlow().parsedVideoInfo());
        EXPECT_TRUE(m_manager->parseFlow().showPreviewSheet());
        EXPECT_TRUE(m_manager->parseFlow().parseSteps().isEmpty());
    }

    // Cancelling with clearing closes everything.
    m_manager->parseFlow().cancelCurrentParse(true);
    EXPECT_FALSE(m_manager->parseFlow().showPreviewSheet());
    EXPECT_FALSE(m_manager->parseFlow().parseError());
    EXPECT_EQ(m_site->calls().size(), 4);
}

} // namespace
} // namespace tarvio
