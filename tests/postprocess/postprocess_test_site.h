/*
 * Lets post-processing tests use the real VideoSiteHandler subtitle logic without a real site. The
 * constructor turns a key and two flags into the descriptor the base class works from, and two
 * public fields, set after construction, adjust what the base class answers for subtitles. Parsing
 * completes at once with an error, and the media request builders return no profile. A helper
 * builds matching subtitle tracks to pass in.
 */
#pragma once

// A site handler for post-processing tests: fixed site facts, an optional fixed subtitle target,
// and no parsing of its own.

#include "sites/video_site_handler.h"

#include <memory>
#include <optional>

namespace tarvio::test {

class PostProcessTestSite final : public VideoSiteHandler {
public:
    // facts is static because it runs while the base class argument is evaluated, before the
    // object exists.
    PostProcessTestSite(const QString &siteKey, bool subtitles, bool chapters)
        : VideoSiteHandler(facts(siteKey, subtitles, chapters)) {}

    // Replaces the subtitle target the shared rule would choose.
    std::optional<SubtitleDownloadTarget> subtitleTarget;

    // The field is read on each call, so a test may set or clear it at any point; while it is
    // empty the base rule decides.
    SubtitleDownloadTarget resolveSubtitleTarget(const SubtitleTrack &track) const override {
        return subtitleTarget ? *subtitleTarget : VideoSiteHandler::resolveSubtitleTarget(track);
    }
    // Headers the site's subtitle requests carry besides the shared ones.
    QMap<QString, QString> subtitleHeaders;

    // The extra headers are added on top of the base profile and replace values under the same
    // key. When the base gives no profile, they do not create one.
    std::optional<DownloadRequestProfile> buildSubtitleRequestProfile(const SubtitleTrack &track) const override {
        auto profile = VideoSiteHandler::buildSubtitleRequestProfile(track);
        if (profile)
            profile->httpHeaders.insert(subtitleHeaders);
        return profile;
    }

    // The completion is called before this method returns, so a caller needs no event loop to get
    // the error.
    void parseVideo(const QString &, const CookieMap &, const std::optional<DownloadParsePolicy> &,
                    ParsedVideoCompletion completion) const override {
        completion(std::unexpected(VideoError::parse(QStringLiteral("not parsed in these tests"))));
    }
    void parseResult(const QString &, const CookieMap &, const std::optional<DownloadParsePolicy> &,
                     std::shared_ptr<ParseCancellationToken>, SiteParseProgress,
                     SiteParseCompletion completion) const override {
        completion(std::unexpected(VideoError::parse(QStringLiteral("not parsed in these tests"))));
    }
    using VideoSiteHandler::buildParsePolicy;
    // The using-declaration above keeps the base overloads of this name visible, which this
    // override would otherwise hide.
    DownloadParsePolicy buildParsePolicy(const QString &, const std::optional<QString> &) const override {
        return makeDownloadParsePolicy(siteName());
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
    // The key doubles as display name, and descriptor fields not set here keep their defaults.
    static SiteDescriptor facts(const QString &siteKey, bool subtitles, bool chapters) {
        SiteDescriptor facts;
        facts.siteKey = siteKey;
        facts.displayName = siteKey;
        facts.capabilities.supportsSubtitles = subtitles;
        facts.capabilities.supportsChapters = chapters;
        return facts;
    }
};

// A subtitle track of one variant.
inline SubtitleTrack subtitleTrackAt(const QString &url, const QString &ext, const QString &languageCode = "en",
                                     SubtitleCategory category = SubtitleCategory::subtitles) {
    SubtitleTrack track;
    // The prefix is fixed, so the id is "subtitles:en" by default and does not vary with category.
    track.id = QStringLiteral("subtitles:") + languageCode;
    track.languageKey = languageCode;
    track.languageCode = languageCode;
    // The name stays the same whatever languageCode is passed, so tests should tell tracks apart
    // by code or id.
    track.languageName = QStringLiteral("English");
    track.category = category;
    track.baseUrl = url;
    track.variants = {{ext, url, true}};
    return track;
}

} // namespace tarvio::test
