#pragma once

#include "manager/download_manager.h"
#include "support/manager_fixture.h"
#include "platform/dispatch.h"
#include "sites/video_site_factory.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace tarvio::ui::test {

// A site of its own for the window tests: it claims http://127.0.0.1:9/clip/..., and every parse
// of its pages fails at once (nothing is fetched).
class LocalClipSite final : public VideoSiteHandler {
public:
    LocalClipSite() : VideoSiteHandler(facts()) {}

    std::optional<SiteRouteMatch> routeMatch(const QString &url) const override {
        if (!url.startsWith(QStringLiteral("http://127.0.0.1:9/clip/")))
            return std::nullopt;
        return SiteRouteMatch{siteName(), QStringLiteral("clip"), url, std::nullopt};
    }
    void parseVideo(const QString &, const CookieMap &, const std::optional<DownloadParsePolicy> &,
                    ParsedVideoCompletion completion) const override {
        platform::dispatchGlobal([completion] { completion(std::unexpected(VideoError(VideoError::Kind::parse, QStringLiteral("no such clip")))); });
    }
    void parseResult(const QString &, const CookieMap &, const std::optional<DownloadParsePolicy> &,
                     std::shared_ptr<ParseCancellationToken>, SiteParseProgress, SiteParseCompletion completion) const override {
        platform::dispatchGlobal([completion] {
            completion(std::unexpected(SiteParseError(VideoError(VideoError::Kind::parse, QStringLiteral("no such clip")))));
        });
    }
    using VideoSiteHandler::buildParsePolicy;
    DownloadParsePolicy buildParsePolicy(const QString &, const std::optional<QString> &) const override {
        DownloadParsePolicy policy;
        policy.siteKey = siteName();
        return policy;
    }
    std::optional<DownloadRequestProfile> buildMediaRequestProfile(const std::optional<QString> &, const QString &,
                                                                   const std::optional<VideoStreamFormat> &) const override {
        return std::nullopt;
    }
    std::optional<DownloadRequestProfile> buildFallbackMediaRequestProfile(const std::optional<DownloadTaskRecord> &,
                                                                           bool, const QString &) const override {
        return std::nullopt;
    }

private:
    static SiteDescriptor facts() {
        SiteRouteDescriptor route;
        route.routeKey = QStringLiteral("clip");
        route.displayName = QStringLiteral("clip");
        SiteDescriptor result;
        result.siteKey = QStringLiteral("localclips");
        result.displayName = QStringLiteral("Local clips");
        result.routes = {route};
        return result;
    }
};

// A manager on temporary services (nothing loaded, no notifications) and helpers that put
// tasks into its list the way the launch load does.
class WindowTest : public ::testing::Test {
protected:
    WindowTest() {
        // A window looks at the clipboard when it becomes active: nothing an earlier test
        // copied may be picked up.
        QGuiApplication::clipboard()->clear();
        VideoSiteFactory::resetForTesting();
        VideoSiteFactory::registerHandler(std::make_shared<LocalClipSite>());
        m_manager = tarvio::test::makeManager(m_services.services(), {.loadPersistedState = false});
    }

    ~WindowTest() override { VideoSiteFactory::resetForTesting(); }

    DownloadManager &manager() { return *m_manager; }

    // A task at the top of the list.
    DownloadItem addTask(const QString &fileName, DownloadState state, double progress = 0.0) {
        DownloadItem item;
        item.fileName = fileName;
        item.url = QStringLiteral("https://media.example/watch/") + fileName;
        item.totalBytes = 12'582'912;  // 12.0 MB
        item.state = state;
        item.progress = progress;
        m_manager->itemsModel()->insertAtTop(item);
        return item;
    }

    tarvio::test::TestServices m_services;
    std::unique_ptr<DownloadManager> m_manager;
};

// An address on this machine that nothing listens on: whatever the intake does with it stays
// here. Below "clip/" the test site claims it.
inline QString localUrl(const QString &path) { return QStringLiteral("http://127.0.0.1:9/") + path; }

} // namespace tarvio::ui::test
