// The user's defaults applied to a parsed page: preselected choices, the descriptive file name
// and the request made without a preview sheet.
#include "sites/download_preview_defaults.h"
#include "manager/parsed_pages.h"
#include "platform/settings_store.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace test;
namespace Defaults = DownloadPreviewDefaults;

// Each call makes a fresh store in memory, so no case sees a setting left by another and the
// user's real settings are not touched.
std::shared_ptr<platform::SettingsStore> settingsWith(const QMap<QString, QString> &values) {
    auto settings = platform::makeMemorySettingsStore();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings->setValue(it.key(), it.value());
    return settings;
}

// One setting; an empty value leaves the key absent.
std::shared_ptr<platform::SettingsStore> settingWith(const QString &key, const QString &value) {
    // The case tables rely on this: an empty preference in them tests the fallback for a key that
    // was never written, not for a stored empty string.
    return settingsWith(value.isEmpty() ? QMap<QString, QString>{} : QMap<QString, QString>{{key, value}});
}

TEST(DownloadPreviewDefaults, InitialContainer) {
    struct Case {
        const char *name;
        QString preference;  // empty: not stored
        QList<VideoStreamFormat> formats;
        QString expected;
    };
    // The container doubles as the stream id, and the bitrate defaults to one shared value. Two
    // streams of equal height are therefore a true tie unless a case gives bitrates of its own.
    const auto video = [](const char *container, int height, int bitrate = 1000) {
        return videoStream(container, container, height, "avc1", bitrate);
    };
    // Without a usable preference the tallest video decides, then the bitrate: at 1080 each, 950
    // beats 900. A preference that is not offered takes another path, the first video listed, so
    // webm at 1080 wins over mkv at 2160. With no video at all even a stored webm yields mp4.
    const Case cases[] = {
        {"best video decides", "", {video("mp4", 1080), video("webm", 2160)}, "webm"},
        {"auto: bitrate breaks a height tie", "auto", {video("mp4", 1080, 900), video("webm", 1080, 950)}, "webm"},
        {"equal best video: the container listed first", "", {video("mp4", 1080), video("webm", 1080)}, "mp4"},
        {"unknown heights do not count", "", {video("mp4", 720), videoStream("x", "webm", 0, "vp9", 9999)}, "mp4"},
        {"preferred and offered", "mp4", {video("webm", 2160), video("mp4", 360)}, "mp4"},
        {"preferred but not offered: the first video's", "mp4", {video("webm", 1080), video("mkv", 2160)},
         "webm"},
        {"no video at all", "webm", {audioStream("a", "m4a", "mp4a", 1, {})}, "mp4"},
        // A stream recorded from rtmp comes without a picture size: its own container, not mp4.
        {"no known height: the first video's", "auto", {videoStream("0", "flv", 0, "", 0)}, "flv"},
        {"no formats", "", {}, "mp4"},
    };
    for (const auto &c : cases) {
        // Only the formats are filled in, so the result cannot lean on qualities or per-container
        // lists.
        ParsedVideoInfo info;
        info.formats = c.formats;
        const auto settings = settingWith("defaultVideoFormat", c.preference);
        EXPECT_EQ(Defaults::resolveInitialFormat(info, *settings), c.expected) << c.name;
    }
}

TEST(DownloadPreviewDefaults, PreferredQuality) {
    // Listed from highest to lowest. The order matters to the tie case, where the earlier entry
    // has to win.
    const QList<VideoQuality> ladder{qualityOf("2160p", 2160, "a", {}, 0), qualityOf("1440p", 1440, "b", {}, 0),
                                     qualityOf("720p", 720, "c", {}, 0)};
    // The audio entry has height 0, which makes it the nearest match for a preference that aims at
    // 0.
    const QList<VideoQuality> withAudio = ladder + QList<VideoQuality>{qualityOf("audio", 0, "d", {}, 0)};
    struct Case {
        QString preference;
        QList<VideoQuality> qualities;
        QString expected;
    };
    // The nearest height wins. For 1080p the distances are 360 to 1440 and 360 to 720, so the
    // earlier one stays. For 360p the distance to 720 is 360, the smallest. 8k counts as a known
    // height: treated as unknown it would aim at 0 and give 720p. An empty list gives an empty id,
    // whatever the preference.
    const Case cases[] = {
        {"", ladder, "2160p"},
        {"720p", ladder, "720p"},
        // 1440 and 720 are equally near 1080: the earlier one.
        {"1080p", ladder, "1440p"},
        {"8k", ladder, "2160p"},
        {"360p", ladder, "720p"},
        // An unknown preference aims at height 0: audio when offered, else the lowest.
        {"best", withAudio, "audio"},
        {"best", ladder, "720p"},
        {"1080p", {}, ""},
        {"auto", {}, ""},
    };
    for (const auto &c : cases) {
        const auto settings = settingWith("defaultQuality", c.preference);
        EXPECT_EQ(Defaults::resolvePreferredQuality(c.qualities, *settings), c.expected) << c.preference.toStdString();
    }
}

TEST(DownloadPreviewDefaults, DefaultSubtitle) {
    // The category decides the prefix of the expected id, subtitles or automatic_captions, so the
    // results also show which list a track was taken from.
    const auto manual = [](const char *code) { return subtitle(code, SubtitleCategory::subtitles); };
    const auto caption = [](const char *code, bool translated = false) {
        return subtitle(code, SubtitleCategory::automaticCaptions, translated);
    };
    struct Case {
        const char *name;
        QString preference;
        QStringList languages;
        QList<SubtitleTrack> subtitles;
        QList<SubtitleTrack> captions;
        QString expected;
    };
    // The first tag gives two keys to try, zh-Hans with its script and then plain zh. The second
    // gives en as its base language.
    const QStringList zhFirst{"zh-Hans-CN", "en-US"};
    // The kind of track outranks the order of languages: with zh-Hans preferred, a manual en track
    // still beats a zh-Hans caption. Within the manual tracks, zh-Hans is found before en although
    // en is listed first, and zh-Hant is accepted through the base zh when no script matches.
    const Case cases[] = {
        {"script key before base language", "", zhFirst, {manual("en"), manual("zh-Hans")}, {}, "subtitles:zh-Hans"},
        {"script key matches a longer code", "system", zhFirst, {manual("zh-Hant"), manual("zh-Hans-CN")}, {},
         "subtitles:zh-Hans-CN"},
        {"base language when no script matches", "", zhFirst, {manual("en"), manual("zh-Hant")}, {},
         "subtitles:zh-Hant"},
        {"manual tracks before captions", "", zhFirst, {manual("en")}, {caption("zh-Hans")}, "subtitles:en"},
        {"a caption when no manual track matches", "", zhFirst, {manual("fr")}, {caption("en")},
         "automatic_captions:en"},
        {"machine translations are never chosen", "", zhFirst, {}, {caption("zh-Hans", true)}, "none"},
        {"preference none", "none", zhFirst, {manual("zh-Hans")}, {}, "none"},
        {"no preferred languages", "", {}, {manual("en")}, {}, "none"},
        {"an empty language tag matches nothing", "", {""}, {manual("en")}, {}, "none"},
    };
    for (const auto &c : cases) {
        ParsedVideoInfo info;
        info.subtitles = c.subtitles;
        info.automaticCaptions = c.captions;
        const auto settings = settingWith("defaultSubtitle", c.preference);
        // The languages are passed in rather than read from the system, so the outcome does not
        // depend on the machine running the test.
        EXPECT_EQ(Defaults::resolveDefaultSubtitleID(info, *settings, c.languages), c.expected) << c.name;
    }
}

TEST(DownloadPreviewDefaults, DefaultAudioTrack) {
    // The option id differs from the track id, so a resolver that matched correctly but returned
    // the wrong one of the two would fail.
    const auto track = [](const char *trackId, bool isDefault = false) {
        return AudioTrackOption{.id = QStringLiteral("opt-") + trackId, .trackId = trackId, .isDefault = isDefault};
    };
    struct Case {
        const char *name;
        QString preference;
        QStringList languages;
        QList<AudioTrackOption> tracks;
        QString expected;
    };
    // Script keys are tried for the whole language list before any base language. In the first
    // case zh-Hant therefore wins over en-US, although English is preferred first and has an exact
    // track. In the second, ja matches by base language and beats the track marked as default;
    // that mark counts once no language fits, or when the preference asks for it.
    const Case cases[] = {
        {"script key first", "", {"en-US", "zh-Hant-TW"}, {track("zh"), track("zh-Hant"), track("en-US")},
         "opt-zh-Hant"},
        {"then base languages", "system", {"ja-JP", "en"}, {track("en", true), track("ja")}, "opt-ja"},
        {"no language match: the default track", "", {"ko"}, {track("en"), track("fr", true)}, "opt-fr"},
        {"no default either: the first", "", {"ko"}, {track("en"), track("fr")}, "opt-en"},
        {"preference default ignores languages", "default", {"en"}, {track("en"), track("fr", true)}, "opt-fr"},
        {"no tracks", "", {"en"}, {}, "auto"},
    };
    for (const auto &c : cases) {
        ParsedVideoInfo info;
        info.audioTracks = c.tracks;
        const auto settings = settingWith("defaultAudioTrack", c.preference);
        EXPECT_EQ(Defaults::resolveDefaultAudioTrackID(info, *settings, c.languages), c.expected) << c.name;
    }
}

TEST(DownloadPreviewDefaults, CodecNamesAndBitrates) {
    // Matching ignores case and whatever follows the first dot, so AVC1.64001F and hvc1.1.6.L93
    // are known by their leading part. A leading dot is skipped, and an empty codec gives an empty
    // name.
    const std::pair<QString, QString> codecs[] = {
        {"AVC1.64001F", "H.264"}, {"hvc1.1.6.L93", "H.265"}, {"hev1", "H.265"}, {"vp9", "VP9"},
        {"vp09.00.40.08", "VP9"}, {"av01.0.08M.08", "AV1"},  {"mp4a.69", "AAC"}, {"opus", "Opus"},
        {"vorbis", "Vorbis"},     {"flac", "FLAC"},           {"ac-3", "AC-3"},   {"ec-3.x", "EC-3"},
        {".dts", "DTS"},          {"", ""},
    };
    for (const auto &[codec, name] : codecs)
        EXPECT_EQ(Defaults::shortCodecName(codec), name) << codec.toStdString();

    // Kilobits are cut off, not rounded: 999999 gives 999kbps and never 1000kbps, and 500 gives
    // 0kbps. From 1000000 on the unit is Mbps with one decimal. Zero and negative rates have no
    // text at all, so a file name can leave the part out.
    const std::pair<qint64, std::optional<QString>> bitrates[] = {
        {4500000, "4.5Mbps"}, {1000000, "1.0Mbps"}, {128000, "128kbps"}, {999999, "999kbps"},
        {500, "0kbps"},       {1, "0kbps"},         {0, std::nullopt},    {-5, std::nullopt},
    };
    for (const auto &[bitrate, text] : bitrates)
        EXPECT_EQ(Defaults::formatBitrate(bitrate), text) << bitrate;
}

TEST(DownloadPreviewDefaults, DescriptiveFileName) {
    ParsedVideoInfo page;
    page.title = QStringLiteral("My/Video");
    auto video = videoStream("v", "mp4", 1080, "avc1.640028", 4500000);
    auto audio = audioStream("a", "m4a", "mp4a.40.2", 128000, std::nullopt);
    page.formats = {video, audio};
    // The quality points to its streams by id, v and a. The codec and bitrate parts of the name
    // are found through these links, so the ids must match the two formats above.
    page.qualities = {qualityOf("1080p", 1080, "v", "a", 0)};

    const ParsedVideoInfo split = splitPage();
    ParsedVideoInfo dub = split;
    // This track has no audio stream of its own on the page, so its codec and bitrate are the only
    // source for EC-3 and 384kbps in the name.
    dub.audioTracks.append(AudioTrackOption{.id = "fr", .trackId = "fr", .trackName = "Dub", .codec = "ec-3",
                                            .bitrate = 384000});
    // Goes into the general list only. The copied lists per container stay as they were, which is
    // what the case for this quality depends on.
    dub.qualities.append(qualityOf("1080p-general", 1080, "137", {}, 0));
    ParsedVideoInfo hostile = page;
    // Eight characters that file names cannot hold on some systems, each between two letters. One
    // underscore is expected for each, so dropping one or merging neighbours would show.
    hostile.title = QStringLiteral("a\\b:c*d?e\"f<g>h|i");
    ParsedVideoInfo reordered = page;
    // These controls are invisible and can change the order in which a name is displayed. They are
    // removed without an underscore, unlike the forbidden characters.
    reordered.title = QStringLiteral("\u2067Video\u202E\u200F");

    struct Case {
        const char *name;
        // A reference, so the table shares the pages built above instead of copying them. They
        // have to outlive the table.
        const ParsedVideoInfo &info;
        QString qualityId;
        QString format;
        std::optional<QString> audioTrackId;
        std::optional<QString> subtitleId;
        QString expected;
    };
    // The parts follow a fixed order: title, quality, video codec and bitrate, track name if one
    // was chosen, audio codec and bitrate, subtitle. An unknown quality drops everything after the
    // title. Choosing ja replaces the usual audio of the quality, so AAC at 96kbps appears in
    // place of 128kbps.
    const Case cases[] = {
        {"quality, video and its audio", page, "1080p", "mp4", {}, {}, "My_Video-1080p-H.264-4.5Mbps-AAC-128kbps"},
        {"automatic audio", page, "1080p", "mp4", "auto", "none", "My_Video-1080p-H.264-4.5Mbps-AAC-128kbps"},
        {"unknown quality", page, "720p", "mp4", {}, {}, "My_Video"},
        {"chosen dub with its standalone audio", split, "1080p", "mp4", "ja", {},
         "Split clip-1080p-H.264-4.5Mbps-日本語-AAC-96kbps"},
        {"dub without standalone audio: the option's codec", dub, "1080p", "mp4", "fr", {},
         "Split clip-1080p-H.264-4.5Mbps-Dub-EC-3-384kbps"},
        {"subtitle name, a caption too", split, "1080p", "webm", {}, "automatic_captions:de",
         "Split clip-1080p-VP9-3.0Mbps-Opus-160kbps-name-de"},
        // The container has a list without this quality; the general list is not searched.
        {"quality only in the general list", dub, "1080p-general", "mp4", {}, {}, "Split clip"},
        {"forbidden characters", hostile, "", "mp4", {}, {}, "a_b_c_d_e_f_g_h_i"},
        {"bidirectional controls", reordered, "", "mp4", {}, {}, "Video"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Defaults::richFileName(c.info, c.qualityId, c.format, c.audioTrackId, c.subtitleId), c.expected)
            << c.name;
}

TEST(DownloadPreviewDefaults, TaskCreationRequestFromDefaults) {
    const ParsedVideoInfo info = splitPage();
    struct Case {
        QMap<QString, QString> settings;
        QStringList languages;
        DownloadTaskCreationRequest expected;
    };
    // Text around the link is kept: the request must carry the input as the user typed it, not a
    // cleaned address.
    const QString raw = QStringLiteral("see https://split.test/watch?v=vid1");
    // Each request combines the separate defaults, and the file name must agree with them. In the
    // second case en-GB picks the en subtitle by base language, so the name ends in name-en. Where
    // no subtitle is chosen the request holds no value, not the text none that the resolver
    // returns.
    const Case cases[] = {
        {{}, {"ja-JP"}, {"Split clip-1080p-H.264-4.5Mbps-日本語-AAC-96kbps", "mp4", "1080p", std::nullopt, "ja", raw}},
        {{{"defaultVideoFormat", "webm"}, {"defaultAudioTrack", "default"}},
         {"en-GB"},
         {"Split clip-1080p-VP9-3.0Mbps-English-Opus-160kbps-name-en", "webm", "1080p", "subtitles:en", "en", raw}},
        {{{"defaultSubtitle", "none"}},
         {"de-DE"},
         {"Split clip-1080p-H.264-4.5Mbps-English-AAC-128kbps", "mp4", "1080p", std::nullopt, "en", raw}},
    };
    for (const auto &c : cases) {
        // The temporary store lives until the end of this statement, long enough for the call. The
        // request is kept by value and can be compared afterwards.
        const auto request = Defaults::makeTaskCreationRequest(info, raw, *settingsWith(c.settings), c.languages);
        EXPECT_EQ(request, c.expected) << request.fileName.toStdString();
    }

    // A page without choices still gives a request.
    ParsedVideoInfo bare;
    bare.title = QStringLiteral("Talk");
    const auto webm = settingWith("defaultVideoFormat", "webm");
    // The stored webm cannot be met without formats, so mp4 is used. The quality is empty,
    // subtitle and audio track have no value, and the name is the bare title. The spaces around
    // the raw input remain.
    EXPECT_EQ(Defaults::makeTaskCreationRequest(bare, " raw ", *webm, {"en"}),
              (DownloadTaskCreationRequest{"Talk", "mp4", "", std::nullopt, std::nullopt, " raw "}));
}

} // namespace
} // namespace tarvio
