// Drafts of new media tasks planned from parsed pages and the user's choice.
#include "sites/download_preview_defaults.h"
#include "manager/planners/download_task_creation_planner.h"
#include "manager/records/fragment_download_info.h"
#include "manager/records/persisted_parsed_info_snapshot.h"
#include "manager/parsed_pages.h"
#include "platform/settings_store.h"
#include "sites/file_name_rules.h"
#include "sites/download_planner.h"
#include "storage/download_resume_state.h"
#include "storage/json_object_reader.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>

namespace tarvio {
namespace {

using namespace test;
namespace Planner = DownloadTaskCreationPlanner;

// The returned builder holds the handler by reference but keeps its own copy of the page URL. The
// handler must therefore outlive each use of the builder, while the page passed in may go away
// first.
DownloadRequestProfileBuilder builderFor(const VideoSiteHandler &handler, const ParsedVideoInfo &info) {
    return [&handler, pageUrl = info.pageUrl](const QString &url, const std::optional<VideoStreamFormat> &format) {
        return handler.buildMediaRequestProfile(pageUrl, url, format);
    };
}

// Reads nothing from the page except its URL, which becomes the input text of the request. That is
// why a request made from one page can be used below with an altered copy of it. The base name is
// fixed, so the drafts are expected to be called "clip" plus a container.
DownloadTaskCreationRequest requestFor(const ParsedVideoInfo &info, const QString &format, const QString &qualityId,
                                       std::optional<QString> audioTrackId = std::nullopt,
                                       std::optional<QString> subtitleId = std::nullopt) {
    // The subtitle comes before the audio track here, the reverse of the parameter order above.
    // Both are optional strings, so swapping them would still compile and would plan the wrong
    // track.
    return DownloadTaskCreationRequest{QStringLiteral("clip"), format,      qualityId, std::move(subtitleId),
                                       std::move(audioTrackId), info.pageUrl};
}

// Runs the planner over a table of pages, handlers and requests, and checks that the stream URLs,
// the merge flag, the total size, the request profiles and the first resume state all tell the
// same story. A draft merges exactly when a separate audio URL was chosen.
TEST(DownloadTaskCreationPlanner, ChoosesStreamsAndFirstUrls) {
    const auto separate = std::make_shared<SigningSiteHandler>("splitsite", true);
    // The two formats listed here are expected with the "sig" part in their URL. Formats 248 and
    // 251 are not listed and are expected with their plain URL, so the results show both which
    // stream was picked and whether the handler's URL was used for it.
    separate->playable = {{"137", "https://media.test/137?sig=1"}, {"140", "https://media.test/140?sig=1"}};
    const auto single = std::make_shared<SigningSiteHandler>("splitsite", false);
    const auto emptyAudioUrl = std::make_shared<SigningSiteHandler>("splitsite", true);
    // The audio format is still found and still reported as the effective one, but there is no URL
    // to fetch it from. The expected draft then starts from the page URL and does not merge,
    // instead of downloading a video without sound.
    emptyAudioUrl->playable = {{"140", ""}};

    struct Case {
        const char *name;
        ParsedVideoInfo info;
        // A plain pointer into the shared handlers created above, which must stay alive until the
        // loop ends. Null stands for a page whose site has no handler.
        const VideoSiteHandler *handler;
        DownloadTaskCreationRequest request;
        QString initialUrl;
        std::optional<QString> audioUrl;
        qint64 totalSize;
        std::optional<QString> effectiveAudioId;
        std::optional<QString> effectiveAudioTrackId;
    };
    const ParsedVideoInfo split = splitPage();
    ParsedVideoInfo noVideoLength = split;
    // With the video length gone, the total is the audio's 3,000,000 bytes alone. One known length
    // is enough to keep the quality's own size from being used.
    noVideoLength.formats[0].contentLength.reset();
    ParsedVideoInfo noLengths = noVideoLength;
    // Starts from the copy that already lost its video length, so neither stream has one now. The
    // expected total of 13,000,000 then has to come from the quality.
    noLengths.formats[2].contentLength.reset();
    ParsedVideoInfo missingAudioFormat = audioOnlyPage();
    // The id no longer matches a format on the page. The draft still reports "gone" as the
    // effective audio id, while the URL and the 7,000,000 bytes come from the mp3 stream that is
    // used in its place.
    missingAudioFormat.qualities[0].audioFormatId = QStringLiteral("gone");
    ParsedVideoInfo unusable = split;
    // Leaves the video format in the list but with nothing to download. The planner must then take
    // a URL out of the text the user entered or, if there is none, the trimmed text itself.
    unusable.formats[0].url.clear();

    // The totals add up from the streams: 137 has 10,000,000 bytes and 140 has 3,000,000, giving
    // 13,000,000 when both are fetched. The dub 140-ja brings 2,000,000, so that row expects
    // 12,000,000. Where one stream is fetched without a merge, as with no handler, the total is
    // 10,000,000 although 140 is still named as the effective audio.
    const Case cases[] = {
        {"split, AAC for mp4 (DRC copy and Opus passed over)", split, separate.get(), requestFor(split, "mp4", "1080p"),
         "https://media.test/137?sig=1", "https://media.test/140?sig=1", 13000000, "140", "en"},
        {"split, Opus for webm", split, separate.get(), requestFor(split, "webm", "1080p"),
         "https://media.test/248", "https://media.test/251", 11500000, "251", "en"},
        {"split, mkv takes the highest bitrate", split, separate.get(), requestFor(split, "mkv", "1080p", "en"),
         "https://media.test/137?sig=1", "https://media.test/251", 13500000, "251", "en"},
        {"split, requested dub", split, separate.get(), requestFor(split, "mp4", "1080p", "ja"),
         "https://media.test/137?sig=1", "https://media.test/140-ja", 12000000, "140-ja", "ja"},
        {"split, only the audio length known", noVideoLength, separate.get(), requestFor(split, "mp4", "1080p"),
         "https://media.test/137?sig=1", "https://media.test/140?sig=1", 3000000, "140", "en"},
        {"split, no lengths: the quality's size", noLengths, separate.get(), requestFor(split, "mp4", "1080p"),
         "https://media.test/137?sig=1", "https://media.test/140?sig=1", 13000000, "140", "en"},
        {"split, empty audio URL: the page, no merge", split, emptyAudioUrl.get(), requestFor(split, "mp4", "1080p"),
         split.pageUrl, std::nullopt, 13000000, "140", "en"},
        {"site without separate streams", split, single.get(), requestFor(split, "mp4", "1080p"),
         "https://media.test/137", std::nullopt, 10000000, "140", "en"},
        {"no handler", split, nullptr, requestFor(split, "mp4", "1080p"), "https://media.test/137", std::nullopt,
         10000000, "140", "en"},
        {"combined stream", combinedPage(), separate.get(), requestFor(combinedPage(), "mp4", "360p"),
         "https://media.test/18", std::nullopt, 4000000, std::nullopt, std::nullopt},
        {"audio only", audioOnlyPage(), separate.get(), requestFor(audioOnlyPage(), "m4a", "audio"),
         "https://media.test/m4a", std::nullopt, 5000000, "m4a", std::nullopt},
        {"audio only, its audio format gone", missingAudioFormat, separate.get(),
         requestFor(missingAudioFormat, "m4a", "audio"), "https://media.test/mp3", std::nullopt, 7000000, "gone",
         std::nullopt},
        {"no usable stream: the URL in the input", unusable, nullptr,
         DownloadTaskCreationRequest{"clip", "mp4", "1080p", {}, {}, "look at https://split.test/watch?v=vid1 now"},
         "https://split.test/watch?v=vid1", std::nullopt, 13000000, "140", "en"},
        {"no usable stream, no URL in the input", unusable, nullptr,
         DownloadTaskCreationRequest{"clip", "mp4", "1080p", {}, {}, "  just words \n"}, "just words", std::nullopt,
         13000000, "140", "en"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Echoes the URL it is given into the profile, so the checks below can tell which URL the
        // planner asked a profile for.
        const auto builder = [](const QString &url, const std::optional<VideoStreamFormat> &) {
            return std::optional(DownloadRequestProfile{.url = url});
        };
        const auto draft = Planner::build(c.request, c.info, c.handler, makeDownloadParsePolicy("splitsite"), builder);
        // A failed ASSERT leaves the whole test, not just this row, so the rows after it are not
        // run. It has to come first because the lines below dereference the draft.
        ASSERT_TRUE(draft);
        EXPECT_EQ(draft->initialUrl, c.initialUrl);
        EXPECT_EQ(draft->initialAudioUrl, c.audioUrl);
        EXPECT_EQ(draft->willMergeVideoAudio, c.audioUrl.has_value());
        EXPECT_EQ(draft->totalSize, c.totalSize);
        EXPECT_EQ(draft->effectiveAudioId, c.effectiveAudioId);
        EXPECT_EQ(draft->effectiveAudioTrackId, c.effectiveAudioTrackId);
        // The profiles follow the URLs chosen.
        ASSERT_TRUE(draft->videoRequestProfile);
        EXPECT_EQ(draft->videoRequestProfile->url, c.initialUrl);
        EXPECT_EQ(draft->audioRequestProfile.has_value(), c.audioUrl.has_value());
        // The resume state must start from the same URLs and size as the draft. If they differed,
        // the task would be stored with a different download from the one it begins.
        EXPECT_EQ(draft->initialResumeState.mediaURL, c.initialUrl);
        EXPECT_EQ(draft->initialResumeState.audioURL, c.audioUrl);
        EXPECT_EQ(draft->initialResumeState.totalBytes, c.totalSize);
    }
}

// ffmpeg records an rtmp, rtsp or mms stream in a container that survives being cut off: the
// task's file is named, and its selection stored, by that container, whatever was asked for.
TEST(DownloadTaskCreationPlanner, ARecordedStreamTakesTheContainerItIsRecordedIn) {
    // A stream in flv or ts keeps its own container, while mp4 and an unknown one become mkv, even
    // when mp4 was asked for. An ordinary mp4 gets its index when the file is closed, so a
    // recording that is cut off could not be played. The last row has an flv stream as well, but
    // over HTTP, and there the requested mp4 wins.
    struct Case {
        const char *url;
        const char *streamContainer;
        const char *asked;
        const char *container;
    } const cases[] = {
        {"rtmp://live.test/app/cam", "flv", "flv", "flv"},
        {"rtmp://live.test/app/cam", "flv", "mp4", "flv"},
        {"rtsp://cam.test/live", "mp4", "mp4", "mkv"},
        {"mms://media.test/a", "unknown_video", "unknown_video", "mkv"},
        {"rtmpe://live.test/app", "ts", "", "ts"},
        // A stream fetched over HTTP keeps the container asked for.
        {"https://media.test/18", "flv", "mp4", "mp4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.streamContainer + " asked " + c.asked);
        ParsedVideoInfo info = combinedPage();
        info.formats[0].url = QString::fromUtf8(c.url);
        info.formats[0].container = QString::fromUtf8(c.streamContainer);
        // No handler and no profile builder are passed: the container must follow from the
        // stream's URL and format alone.
        const auto draft = Planner::build(requestFor(info, QString::fromUtf8(c.asked), "360p"), info, nullptr,
                                          makeDownloadParsePolicy("combined"), {});
        ASSERT_TRUE(draft);
        EXPECT_EQ(draft->initialUrl, QString::fromUtf8(c.url));
        EXPECT_EQ(draft->container, QString::fromUtf8(c.container));
        EXPECT_EQ(draft->fullFileName, QStringLiteral("clip.") + QString::fromUtf8(c.container));
        // The stored selection has to agree with the draft. Otherwise the record would name
        // clip.mp4 while the recording is written to clip.mkv.
        EXPECT_EQ(draft->selectionResolved.finalContainer, draft->container);
        EXPECT_EQ(draft->selectionResolved.finalFileName, draft->fullFileName);
    }
}

// Two lookups can fail: the quality id may be unknown, or the quality may be found while the
// format it points to has left the page. Both must end without a draft rather than with one that
// has no video.
TEST(DownloadTaskCreationPlanner, GivesNoDraftWithoutTheChosenQualityOrItsVideo) {
    const ParsedVideoInfo split = splitPage();
    ParsedVideoInfo videoGone = split;
    // Drops format 137, the video of the 1080p quality. The quality itself stays listed, so this
    // reaches the second lookup.
    videoGone.formats.removeFirst();
    ParsedVideoInfo generalOnly = split;
    // Added to the general list and not to the lists by container, so a request for mp4 can find
    // 720p only through the fallback. Its video id 248 shows below that this entry was the one
    // used.
    generalOnly.qualities.append(qualityOf("720p", 720, "248", "251", 0));

    EXPECT_FALSE(Planner::build(requestFor(split, "mp4", "2160p"), split, nullptr, {}, {}));
    EXPECT_FALSE(Planner::build(requestFor(split, "mp4", "1080p"), videoGone, nullptr, {}, {}));
    // Not in the mp4 list, but in the general one.
    const auto draft = Planner::build(requestFor(split, "mp4", "720p"), generalOnly, nullptr, {}, {});
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->quality.videoFormatId, "248");
}

// Checks the parts of a draft that are stored with the task: the selection as asked and as
// resolved, the resume and postprocess states, and the column texts. The texts are read back and
// compared with the values they were made from, so a field that is written but not read, or the
// reverse, shows up as a difference.
TEST(DownloadTaskCreationPlanner, StoresSelectionResumeAndPostprocessRecords) {
    const ParsedVideoInfo info = splitPage();
    const auto handler = std::make_shared<SigningSiteHandler>("splitsite", true);
    const DownloadParsePolicy policy = handler->buildParsePolicy(info.pageUrl, std::nullopt);
    // An empty container and a subtitle id that only an automatic caption has.
    DownloadTaskCreationRequest request = requestFor(info, "", "1080p", std::nullopt, "automatic_captions:de");

    const auto draft = Planner::build(request, info, handler.get(), policy, builderFor(*handler, info));
    ASSERT_TRUE(draft);
    // An empty container is replaced by mp4 in the file name alone. The stored request and the
    // resolved selection below keep the empty string, so the record still shows that no container
    // was chosen.
    EXPECT_EQ(draft->fullFileName, "clip.mp4");
    EXPECT_TRUE(draft->willMergeVideoAudio);
    EXPECT_EQ(draft->parsePolicy, policy);
    ASSERT_TRUE(draft->selectedSubtitleTrack);
    EXPECT_EQ(draft->selectedSubtitleTrack->id, "automatic_captions:de");

    const DownloadSubtitleSelectionSnapshot subtitle{"automatic_captions:de", "automatic_captions", "de", "de", "vtt",
                                                     std::nullopt};
    // The request named no audio track, yet "en" is stored: the selection records the track that
    // was worked out for it. The file name is likewise the finished one with its extension, not
    // the bare "clip".
    EXPECT_EQ(draft->selectionRequest, (DownloadSelectionRequest{"", "1080p", subtitle, "en", "clip.mp4", "1080p"}));
    ASSERT_TRUE(draft->selectionResolved.video && draft->selectionResolved.audio);
    EXPECT_EQ(draft->selectionResolved.video->formatId, "137");
    EXPECT_EQ(draft->selectionResolved.video->requestProfile, draft->videoRequestProfile);
    EXPECT_EQ(draft->selectionResolved.audio->formatId, "140");
    EXPECT_EQ(draft->selectionResolved.audio->requestProfile, draft->audioRequestProfile);
    EXPECT_EQ(draft->selectionResolved.finalContainer, "");
    EXPECT_EQ(draft->selectionResolved.finalFileName, "clip.mp4");
    ASSERT_TRUE(draft->videoRequestProfile && draft->audioRequestProfile);
    EXPECT_EQ(draft->videoRequestProfile->sourceSite, "splitsite");
    EXPECT_EQ(draft->audioRequestProfile->url, "https://media.test/140");

    // This draft merges two streams and carries a subtitle, so work is left after the download and
    // the stage starts as pending. The audio-only draft further down has neither and starts with
    // none.
    EXPECT_EQ(draft->initialPostprocessState,
              (DownloadPostprocessState{DownloadPostprocessStage::pending, std::nullopt, std::nullopt, subtitle}));
    EXPECT_EQ(draft->audioCodecLabel, "AAC 128kbps");
    EXPECT_EQ(draft->videoCodecLabel, "H.264 4.5Mbps");
    // The two streams come from different clients on this page, so a mix-up of the video and audio
    // columns would fail here.
    EXPECT_EQ(draft->dbVideoClientId, "web");
    EXPECT_EQ(draft->dbAudioClientId, "android");

    // The column texts read back with the readers of the stored task.
    EXPECT_FALSE(draft->fragmentJson);
    ASSERT_TRUE(draft->subtitleJson);
    EXPECT_EQ(subtitleTrackFromJson(*jsonObjectFromText(draft->subtitleJson)), draft->selectedSubtitleTrack);
    const auto snapshot = decodePersistedParsedInfo(draft->parsedInfoJson);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->title, info.title);
    EXPECT_EQ(snapshot->chapters, info.chapters);
    EXPECT_EQ(snapshot->automaticCaptions, info.automaticCaptions);
    // Compares the whole state after a trip through the column text, including optional members,
    // which must come back empty if they were empty.
    EXPECT_EQ(resumeStateFromColumn(toJsonText(draft->initialResumeState)), draft->initialResumeState);
    EXPECT_EQ(selectionResolvedFromColumn(toJsonText(draft->selectionResolved)), draft->selectionResolved);

    // An audio-only task stores its single stream as the audio snapshot with the media profile.
    const ParsedVideoInfo audio = audioOnlyPage();
    const auto audioDraft = Planner::build(requestFor(audio, "m4a", "audio"), audio, handler.get(), policy,
                                           builderFor(*handler, audio));
    ASSERT_TRUE(audioDraft);
    EXPECT_FALSE(audioDraft->selectionResolved.video);
    ASSERT_TRUE(audioDraft->selectionResolved.audio);
    EXPECT_EQ(audioDraft->selectionResolved.audio->requestProfile, audioDraft->videoRequestProfile);
    EXPECT_EQ(audioDraft->initialPostprocessState.stage, DownloadPostprocessStage::none);
    EXPECT_FALSE(audioDraft->subtitleJson);
}

// A source is stored per stream and only where that stream is fetched in fragments. The expected
// protocols in the table say which sources must be there, and a missing one means that the record
// must have no entry for that stream.
TEST(DownloadTaskCreationPlanner, RecordsFragmentSourcesOfHlsAndDashStreams) {
    const auto handler = std::make_shared<SigningSiteHandler>("splitsite", true);
    handler->playable = {{"v-dash", "https://dash.test/v/manifest?sig=1"}};

    struct Case {
        const char *name;
        ParsedVideoInfo info;
        QString qualityId;
        std::optional<StreamingProtocol> video;
        std::optional<StreamingProtocol> audio;
    };
    // Turns the video of the split page into an HLS stream and leaves its audio progressive. The
    // record must then hold a video source and no audio source, although the audio is a separate
    // format.
    ParsedVideoInfo hlsVideoOnly = splitPage();
    hlsVideoOnly.formats[0].streamingProtocol = StreamingProtocol::hlsManifest;
    hlsVideoOnly.formats[0].hlsMediaPlaylistUrl = QStringLiteral("https://media.test/137/index.m3u8");
    const Case cases[] = {
        {"HLS with muxed audio", hlsPage(), "720p", StreamingProtocol::hlsManifest, std::nullopt},
        {"DASH video and audio", dashPage(), "720p", StreamingProtocol::dashSegments, StreamingProtocol::dashSegments},
        {"HLS video, progressive audio", hlsVideoOnly, "1080p", StreamingProtocol::hlsManifest, std::nullopt},
        {"progressive only", splitPage(), "1080p", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto draft = Planner::build(requestFor(c.info, "mp4", c.qualityId), c.info, handler.get(), {},
                                          builderFor(*handler, c.info));
        ASSERT_TRUE(draft);
        // With no fragmented stream there must be no record at all, not an empty one. The rows
        // that go on from here all have a video protocol, which the checks below rely on when they
        // dereference it.
        if (!c.video && !c.audio) {
            EXPECT_FALSE(draft->fragmentJson);
            continue;
        }
        const auto sources = fragmentDownloadSourcesFromJsonText(draft->fragmentJson);
        ASSERT_TRUE(sources);
        ASSERT_EQ(sources->video.has_value(), c.video.has_value());
        ASSERT_EQ(sources->audio.has_value(), c.audio.has_value());
        const VideoStreamFormat &video = *draft->resolvedVideoFormat;
        EXPECT_EQ(sources->video->streamingProtocol, *c.video);
        EXPECT_EQ(sources->video->dashFragments, video.dashFragments);
        EXPECT_EQ(sources->video->dashFragmentBaseUrl, video.dashFragmentBaseUrl);
        EXPECT_EQ(sources->video->hlsMediaPlaylistUrl, video.hlsMediaPlaylistUrl);
        // Stored records never claim a live stream; the page's flag lives only in memory.
        EXPECT_FALSE(sources->video->isLive);
        ASSERT_TRUE(sources->video->requestProfile);
        // The stored profile must carry the URL the handler makes playable, here the one with the
        // "sig" part for v-dash, and not the URL as the page gave it. The audio a-dash has no such
        // entry and keeps its plain URL.
        EXPECT_EQ(sources->video->requestProfile->url, handler->decryptStreamUrl(video));
        EXPECT_EQ(sources->video->requestProfile->streamingProtocolRaw, rawValue(*c.video));
        if (c.audio) {
            EXPECT_EQ(sources->audio->dashFragments, draft->resolvedAudioFormat->dashFragments);
            EXPECT_EQ(sources->audio->requestProfile->url, "https://media.test/a-dash");
        }
    }
}

// A label is the codec's family name followed by the bitrate, if there is enough of it to show. An
// unknown codec keeps its own text.
TEST(DownloadTaskCreationPlanner, CodecLabels) {
    struct Case {
        QString codec;
        int bitrate;
        bool audio;
        QString label;
    };
    // The rows sit on the unit limits. At 999 the bitrate is left out, and at 1000 it reads 1kbps.
    // 999999 is cut to 999kbps rather than rounded up to 1000kbps, and from 1000000 on the label
    // uses Mbps with one decimal.
    const Case cases[] = {
        {"mp4a.40.2", 128000, true, "AAC 128kbps"}, {"opus", 999, true, "Opus"},
        {"mp4a.69", 0, true, "MP3"},                {"flac", 0, true, "flac"},
        {"vorbis", 1000, true, "Vorbis 1kbps"},     {"avc1.64001F", 2500000, false, "H.264 2.5Mbps"},
        {"vp09.00.40.08", 999999, false, "VP9 999kbps"}, {"hvc1", 500, false, "H.265"},
        {"av01.0.08M.08", 1000000, false, "AV1 1.0Mbps"}, {"theora", 0, false, "theora"},
    };
    for (const auto &c : cases) {
        ParsedVideoInfo info;
        VideoStreamFormat format;
        format.id = QStringLiteral("f");
        format.codec = c.codec;
        format.bitrate = c.bitrate;
        // The page holds a single format, found by its id for audio and through the quality's
        // video id for video.
        info.formats = {format};
        const auto label = c.audio ? Planner::audioCodecLabel(QStringLiteral("f"), info)
                                   : Planner::videoCodecLabel(qualityOf("q", 1, "f", {}, 0), info);
        EXPECT_EQ(label, c.label) << c.codec.toStdString();
    }
    // No id, or an id that no format on the page has, gives no label instead of an empty text.
    EXPECT_FALSE(Planner::audioCodecLabel(std::nullopt, splitPage()));
    EXPECT_FALSE(Planner::videoCodecLabel(qualityOf("q", 1, "missing", {}, 0), splitPage()));
}

TEST(DownloadTaskCreationPlanner, EffectiveAudioAmongEqualCandidates) {
    ParsedVideoInfo info = splitPage();
    // Appended after 251, so the two differ in position and not in bitrate or language. Choosing
    // the later one would make the result depend on how many equal copies a page lists.
    info.formats.append(audioStream("251b", "webm", "opus", 160000, "en"));
    const VideoQuality quality = info.qualitiesByContainer["webm"].first();
    // Two Opus formats at the same bitrate: the earlier one.
    EXPECT_EQ(Planner::resolveEffectiveAudioId(std::nullopt, "webm", quality, info), "251");
    // A track without audio-only formats falls back to the track option's format.
    info.audioTracks.append(AudioTrackOption{.id = "fr", .trackId = "fr", .formatId = "muxed-fr"});
    EXPECT_EQ(Planner::resolveEffectiveAudioId(QStringLiteral("fr"), "mp4", quality, info), "muxed-fr");
    // The page has no track "xx". The result is 251, the audio of the webm quality passed in,
    // although mp4 without a requested track picks the AAC format 140. The last check passes a
    // quality that has no audio id and expects none, even though the page does offer audio
    // formats.
    EXPECT_EQ(Planner::resolveEffectiveAudioId(QStringLiteral("xx"), "mp4", quality, info), "251");
    EXPECT_EQ(Planner::resolveEffectiveAudioId(std::nullopt, "mp4", qualityOf("q", 1, "137", {}, 0), info),
              std::nullopt);
}

// Whatever the title or the name typed into the preview, the task's file stays directly inside
// the download folder, is no hidden file and fits the file system's name limit.
TEST(DownloadTaskCreationPlanner, OutputFileNameStaysInsideTheDownloadFolder) {
    struct Case {
        QString base;
        QString container;
        QString expected;  // empty: only the invariants are checked
    };
    // The limit of 200 covers the extension too: ".mp4" takes 4 bytes, which leaves 196 for the
    // name.
    const QString longLatin(300, QLatin1Char('x'));
    // Each pair takes 3 + 4 bytes in UTF-8 but three units in a QString, so the name is 300 units
    // long and 700 bytes. A limit counted in QString units would let through a name that is too
    // long on disk.
    QString longWide;
    for (int i = 0; i < 100; ++i)
        longWide += QStringLiteral("漢😀");
    // Leading dots and spaces are dropped first, then slashes, backslashes and control characters
    // become underscores. "../../etc/passwd" loses its first two dots and "/../etc/passwd" turns
    // into "_.._etc_passwd". The container is treated the same way, which gives "clip._.._sh", and
    // one that is 40 characters long is replaced by mp4. A base with nothing left becomes
    // "download".
    const Case cases[] = {
        {"clip", "mp4", "clip.mp4"},
        {"clip", "", "clip.mp4"},
        {"../../etc/passwd", "mp4", "_.._etc_passwd.mp4"},
        {"..", "mp4", "download.mp4"},
        {".", "", "download.mp4"},
        {"", "webm", "download.webm"},
        {"  . .hidden", "mkv", "hidden.mkv"},
        {"a\nb\tc\x1b[31m", "mp4", "a_b_c_[31m.mp4"},
        {QString("nul") + QChar(0) + "byte", "mp4", "nul_byte.mp4"},
        {"back\\slash", "mp4", "back_slash.mp4"},
        {"clip", "../../sh", "clip._.._sh"},
        {"clip", QString(40, QLatin1Char('e')), "clip.mp4"},
        {"/", "/", "_._"},
        {longLatin, "mp4", QString(196, QLatin1Char('x')) + ".mp4"},
        {longWide, "mp4", ""},
        // Marks that would show the name reordered ("Video" then U+202E "4pm.exe" reads as an
        // .mp4) are removed, every one of them.
        {QStringLiteral("Video\u202E4pm.exe"), "mp4", "Video4pm.exe.mp4"},
        {QStringLiteral("\u061Ca\u200Eb\u200Fc\u202Ad\u202Be\u202Cf\u202Dg\u2066h\u2067i\u2068j\u2069"), "mp4",
         "abcdefghij.mp4"},
        {QStringLiteral("clip"), QStringLiteral("\u202Emp4"), "clip.mp4"},
        {QStringLiteral("\u202E\u202E"), "mp4", "download.mp4"},
    };
    const QString folder = QStringLiteral("/home/u/Downloads");
    for (const auto &c : cases) {
        const QString name = FileNameRules::outputFileName(c.base, c.container);
        SCOPED_TRACE(name.toStdString());
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(name, c.expected);
        }
        EXPECT_FALSE(name.contains(QLatin1Char('/')));
        EXPECT_FALSE(name.startsWith(QLatin1Char('.')));
        // Counted in UTF-8 bytes, as common Linux file systems do with their limit of 255. The
        // margin leaves room for endings such as ".part" and ".ytdl" that are added beside the
        // finished name.
        EXPECT_LE(name.toUtf8().size(), 200);
        // Never half a character.
        EXPECT_EQ(QString::fromUtf8(name.toUtf8()), name);
        // QDir::filePath returns an absolute name unchanged, so a name starting with a slash would
        // leave the folder, and this comparison would show it. It works on the path text; the
        // folder need not exist.
        EXPECT_EQ(QFileInfo(QDir(folder).filePath(name)).absolutePath(), folder);
    }

    // A hostile page title, through the defaults and the planner.
    ParsedVideoInfo info = combinedPage();
    // Joins three dangers in one title: steps up the folder tree, a mark that reorders text, and a
    // line break.
    info.title = QStringLiteral("../../../.config/autostart/x\u202E\n");
    auto settings = platform::makeMemorySettingsStore();
    const auto request = DownloadPreviewDefaults::makeTaskCreationRequest(info, info.pageUrl, *settings, {});
    const auto draft = Planner::build(request, info, nullptr, {}, {});
    ASSERT_TRUE(draft);
    EXPECT_EQ(QFileInfo(QDir(folder).filePath(draft->fullFileName)).absolutePath(), folder);
    EXPECT_FALSE(draft->fullFileName.startsWith(QLatin1Char('.')));
    EXPECT_EQ(draft->selectionRequest.outputFileName, draft->fullFileName);
    // Looks at the request before the planner has worked on it: the mark must already be gone from
    // the suggested name, not just from the final file name.
    EXPECT_FALSE(request.fileName.contains(QChar(0x202E)));
    EXPECT_FALSE(draft->fullFileName.contains(QChar(0x202E)));
}

// The whole way from a parse: qualities built by the download planner, the request built from
// the user's defaults, the draft built from that request.
TEST(DownloadTaskCreationPlanner, PlansTheDefaultRequestOfAPlannedPage) {
    ParsedVideoInfo info = splitPage();
    // Replaces the hand-written qualities and tracks of the page with ones built from its formats.
    // The ids the planner looks up are then those the builders really produce, and the result must
    // still be the pair 137 and 140.
    info.qualities = DownloadPlanner::buildQualities(info.formats, info.duration, std::nullopt);
    info.qualitiesByContainer = DownloadPlanner::buildQualitiesByContainer(info.formats, info.duration);
    info.audioTracks = DownloadPlanner::buildAudioTrackOptions(info.formats, info.duration);
    auto settings = platform::makeMemorySettingsStore();
    settings->setValue("defaultVideoFormat", "mp4");
    const auto handler = std::make_shared<SigningSiteHandler>("splitsite", true);

    const auto request =
        DownloadPreviewDefaults::makeTaskCreationRequest(info, info.pageUrl, *settings, {"en-US", "en"});
    EXPECT_EQ(request.format, "mp4");
    const auto draft = Planner::build(request, info, handler.get(), {}, builderFor(*handler, info));
    ASSERT_TRUE(draft);
    EXPECT_TRUE(draft->willMergeVideoAudio);
    EXPECT_EQ(draft->resolvedVideoFormat->id, "137");
    EXPECT_EQ(draft->effectiveAudioId, "140");
    EXPECT_EQ(draft->selectedSubtitleTrack, info.subtitles.first());
    // The default request carries the name without an extension, and the planner adds it. Adding
    // it in both places would give a name ending in ".mp4.mp4".
    EXPECT_EQ(draft->fullFileName, request.fileName + ".mp4");
}

} // namespace
} // namespace tarvio
