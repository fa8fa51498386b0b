// The task-creation request made from the user's defaults for a parsed page.
#include "manager/download_preview_defaults.h"
#include "platform/settings_store.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

VideoStreamFormat videoFormat(const QString &id, const QString &container, int height) {
    VideoStreamFormat format;
    format.id = id;
    format.container = container;
    format.hasVideo = true;
    format.height = height;
    return format;
}

VideoQuality quality(int height) {
    VideoQuality q;
    q.id = QString::number(height) + "p";
    q.label = q.id;
    q.height = height;
    return q;
}

TEST(DownloadPreviewDefaults, AppliesStoredDefaults) {
    ParsedVideoInfo info;
    info.title = "My/Video: \"1\"";
    info.formats = {videoFormat("w", "webm", 2160), videoFormat("m", "mp4", 1080)};
    info.qualities = {quality(2160), quality(1080)};
    info.qualitiesByContainer = {{"webm", {quality(2160), quality(1440), quality(720)}},
                                 {"mp4", {quality(1080), quality(720)}}};
    info.audioTracks = {AudioTrackOption{.id = "a-en", .trackId = "en", .trackName = "English"},
                        AudioTrackOption{.id = "a-ja", .trackId = "ja", .trackName = "日本語", .isDefault = true}};
    info.subtitles = {SubtitleTrack{.id = "s-de", .languageCode = "de", .languageName = "Deutsch"}};

    struct Case {
        QMap<QString, QString> settings;
        QString format;
        QString qualityId;
        QString fileName;
    };
    const Case cases[] = {
        // Absent defaults: the container of the best video, its first quality.
        {{}, "webm", "2160p", "My_Video_ _1_-2160p-日本語"},
        {{{"defaultVideoFormat", "mp4"}, {"defaultQuality", "720p"}}, "mp4", "720p", "My_Video_ _1_-720p-日本語"},
        // 1440 and 720 are equally near 1080: the earlier one.
        {{{"defaultQuality", "1080p"}}, "webm", "1440p", "My_Video_ _1_-1440p-日本語"},
        {{{"defaultQuality", "8k"}}, "webm", "2160p", "My_Video_ _1_-2160p-日本語"},
    };
    for (const auto &c : cases) {
        auto settings = platform::makeMemorySettingsStore();
        settings->setValue("defaultSubtitle", "none");
        settings->setValue("defaultAudioTrack", "default");
        for (auto it = c.settings.cbegin(); it != c.settings.cend(); ++it)
            settings->setValue(it.key(), it.value());
        const auto request = DownloadPreviewDefaults::makeTaskCreationRequest(info, "https://a.test/v", *settings);
        const DownloadTaskCreationRequest expected{c.fileName, c.format, c.qualityId, std::nullopt, "a-ja",
                                                   "https://a.test/v"};
        EXPECT_EQ(request, expected) << c.format.toStdString() << " " << c.qualityId.toStdString();
    }
}

TEST(DownloadPreviewDefaults, PageWithoutVideoOrChoices) {
    ParsedVideoInfo info;
    info.title = "Talk";
    auto settings = platform::makeMemorySettingsStore();
    settings->setValue("defaultVideoFormat", "webm");
    const auto request = DownloadPreviewDefaults::makeTaskCreationRequest(info, " raw ", *settings);
    EXPECT_EQ(request, (DownloadTaskCreationRequest{"Talk", "mp4", "", std::nullopt, std::nullopt, " raw "}));
}

} // namespace
} // namespace tarvio
