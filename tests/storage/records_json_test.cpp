// The JSON records kept in the task table's columns: today's layouts, the older layouts still
// found in stored rows, the written form, and inputs that must read as absent.
#include "storage/download_request_tuning.h"
#include "storage/download_parse_policy.h"
#include "storage/download_request_profile.h"
#include "storage/download_resume_state.h"
#include "storage/download_selection.h"
#include "storage/download_task_record.h"
#include "storage/json_object_reader.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <vector>

namespace tarvio {
namespace {

template <typename T>
struct DecodeCase {
    const char *name;
    const char *json;
    std::optional<T> expected;
};

template <typename T>
std::string describe(const std::optional<T> &value) {
    return value ? toJsonText(*value).toStdString() : std::string("(none)");
}

// Reads every case and compares with the expected value. Every value that reads back is also
// written, and the written text must hold no null and read back to the same value.
template <typename T>
void checkTable(const std::vector<DecodeCase<T>> &cases,
                std::optional<T> (*fromText)(const std::optional<QString> &)) {
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = fromText(QString::fromUtf8(c.json));
        EXPECT_TRUE(got == c.expected) << "got " << describe(got) << "\nwant " << describe(c.expected);
        if (!got)
            continue;
        const QString written = toJsonText(*got);
        EXPECT_FALSE(written.contains(QLatin1String("null"))) << written.toStdString();
        EXPECT_TRUE(fromText(written) == got) << written.toStdString();
    }
}

// Garbage that no record accepts: absent text, empty text, non-JSON, JSON that is no object.
template <typename T>
void checkGarbage(std::optional<T> (*fromText)(const std::optional<QString> &)) {
    EXPECT_FALSE(fromText(std::nullopt));
    for (const char *text : {"", "not json", "[]", "[{}]", "\"text\"", "42", "null", "{\"url\":"})
        EXPECT_FALSE(fromText(QString::fromLatin1(text))) << text;
}

QStringList keysOf(const QJsonObject &object) {
    QStringList keys = object.keys();
    keys.sort();
    return keys;
}

DownloadRequestProfile profile(const char *site, std::optional<SiteRequestContext> context = std::nullopt) {
    DownloadRequestProfile p;
    p.url = QStringLiteral("https://cdn.example/v.mp4");
    p.sourceSite = QLatin1String(site);
    p.streamingProtocolRaw = QStringLiteral("https");
    p.siteContext = std::move(context);
    return p;
}

SiteRequestContext youTubeContext(const char *client, const char *requested, bool flags = false) {
    YouTubeRuntimeContext y;
    y.clientId = QLatin1String(client);
    y.requestedClientId = QLatin1String(requested);
    y.baseClientId = QStringLiteral("web");
    y.clientName = QStringLiteral("WEB");
    y.clientVersion = QStringLiteral("2.2024");
    y.playerTokenProvided = y.canFetchGvsToken = y.canFetchSubsToken = y.isAuthenticated = y.isPremium = flags;
    return SiteRequestContext{SiteRuntimeContext{y}};
}

TEST(RecordsJson, RequestProfilesAndSiteContexts) {
    DownloadRequestProfile full = profile("youtube", youTubeContext("ios", "ios", true));
    std::get<YouTubeRuntimeContext>(*full.siteContext->runtime).variantId = QStringLiteral("v2");
    full.httpHeaders = {{QStringLiteral("Referer"), QStringLiteral("https://www.example/")}};
    full.cookiePolicy = DownloadCookiePolicy::none;
    full.userAgent = QStringLiteral("UA/1");
    full.downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::googleVideo};

    DownloadRequestProfile bilibili = profile("bilibili");
    bilibili.siteContext = SiteRequestContext{
        SiteRuntimeContext{BilibiliRuntimeContext{QStringLiteral("BV1xx"), 114514191981000, 42}}};
    DownloadRequestProfile generic = profile("vimeo");
    generic.siteContext = SiteRequestContext{SiteRuntimeContext{GenericRuntimeContext{
        {{QStringLiteral("a"), QStringLiteral("1")}, {QStringLiteral("b"), QStringLiteral("")}}}}};
    DownloadRequestProfile legacyNoRequested = profile("youtube", youTubeContext("android", "android"));
    std::get<YouTubeRuntimeContext>(*legacyNoRequested.siteContext->runtime).variantId = QStringLiteral("vr");

#define REQ R"("url":"https://cdn.example/v.mp4","streamingProtocolRaw":"https")"
#define YT_PAYLOAD                                                                                  \
    R"({"clientId":"ios","requestedClientId":"ios","baseClientId":"web","variantId":"v2","clientName":"WEB",)" \
    R"("clientVersion":"2.2024","playerTokenProvided":true,"canFetchGvsToken":true,"canFetchSubsToken":true,)" \
    R"("isAuthenticated":true,"isPremium":true})"
#define LEGACY_REST R"("baseClientId":"web","clientName":"WEB","clientVersion":"2.2024")"
    const std::vector<DecodeCase<DownloadRequestProfile>> cases = {
        {"required members only", "{" REQ R"(,"sourceSite":"youtube"})", profile("youtube")},
        {"every member", "{" REQ R"(,"sourceSite":"youtube","httpHeaders":{"Referer":"https://www.example/"},)"
                         R"("cookiePolicy":"none","userAgent":"UA/1","extra":[1,2],)"
                         R"("siteContext":{"runtime":{"kind":"youtube","youtube":)" YT_PAYLOAD R"(}},)"
                         R"("downloadTuning":{"chunkStrategy":"googleVideo"}})",
         full},
        {"null optionals", "{" REQ R"(,"sourceSite":"youtube","httpHeaders":null,"cookiePolicy":null,)"
                           R"("userAgent":null,"siteContext":null,"downloadTuning":null})",
         profile("youtube")},
        {"bilibili context", "{" REQ R"(,"sourceSite":"bilibili","siteContext":{"runtime":{"kind":"bilibili",)"
                             R"("bilibili":{"bvid":"BV1xx","aid":114514191981000,"cid":42}}}})",
         bilibili},
        {"empty bilibili payload", "{" REQ R"(,"sourceSite":"bilibili","siteContext":{"runtime":{"kind":"bilibili","bilibili":{}}}})",
         profile("bilibili", SiteRequestContext{SiteRuntimeContext{BilibiliRuntimeContext{}}})},
        {"generic context", "{" REQ R"(,"sourceSite":"vimeo","siteContext":{"runtime":{"kind":"generic",)"
                            R"("generic":{"a":"1","b":""}}}})",
         generic},
        {"legacy: actualClientId wins over clientId",
         "{" REQ R"(,"sourceSite":"youtube","actualClientId":"ios","clientId":"tv","requestedClientId":"tv",)" LEGACY_REST "}",
         profile("youtube", youTubeContext("ios", "tv"))},
        {"legacy: requested client defaults to client id",
         "{" REQ R"(,"sourceSite":"youtube","clientId":"android","variantId":"vr",)" LEGACY_REST "}",
         legacyNoRequested},
        {"legacy: clientId ignored beside actualClientId",
         "{" REQ R"(,"sourceSite":"youtube","actualClientId":"ios","clientId":7,)" LEGACY_REST "}",
         profile("youtube", youTubeContext("ios", "ios"))},
        {"legacy: no clientVersion gives no context",
         "{" REQ R"(,"sourceSite":"youtube","clientId":"ios","baseClientId":"web","clientName":"WEB"})",
         profile("youtube")},
        {"legacy keys of another site are not read",
         "{" REQ R"(,"sourceSite":"bilibili","clientId":5,)" LEGACY_REST "}", profile("bilibili")},
        {"legacy keys need the exact site key",
         "{" REQ R"(,"sourceSite":"YouTube","clientId":"ios",)" LEGACY_REST "}", profile("YouTube")},
        {"empty site context hides the legacy keys",
         "{" REQ R"(,"sourceSite":"youtube","siteContext":{},"clientId":"ios",)" LEGACY_REST "}",
         profile("youtube", SiteRequestContext{})},
        {"null site context reads the legacy keys",
         "{" REQ R"(,"sourceSite":"youtube","siteContext":null,"clientId":"ios",)" LEGACY_REST "}",
         profile("youtube", youTubeContext("ios", "ios"))},

        {"missing url", R"({"sourceSite":"youtube","streamingProtocolRaw":"https"})", std::nullopt},
        {"null required member", "{" REQ R"(,"sourceSite":null})", std::nullopt},
        {"number for text", "{" REQ R"(,"sourceSite":3})", std::nullopt},
        {"cookie policy in other case", "{" REQ R"(,"sourceSite":"x","cookiePolicy":"SiteScoped"})", std::nullopt},
        {"cookie policy not a string", "{" REQ R"(,"sourceSite":"x","cookiePolicy":1})", std::nullopt},
        {"header value not a string", "{" REQ R"(,"sourceSite":"x","httpHeaders":{"A":1}})", std::nullopt},
        {"headers as array", "{" REQ R"(,"sourceSite":"x","httpHeaders":["A"]})", std::nullopt},
        {"user agent not a string", "{" REQ R"(,"sourceSite":"x","userAgent":false})", std::nullopt},
        {"site context not an object", "{" REQ R"(,"sourceSite":"x","siteContext":"youtube"})", std::nullopt},
        {"unknown runtime kind", "{" REQ R"(,"sourceSite":"x","siteContext":{"runtime":{"kind":"vimeo","vimeo":{}}}})",
         std::nullopt},
        {"runtime without kind", "{" REQ R"(,"sourceSite":"x","siteContext":{"runtime":{"generic":{}}}})", std::nullopt},
        {"runtime without payload", "{" REQ R"(,"sourceSite":"x","siteContext":{"runtime":{"kind":"generic"}}})",
         std::nullopt},
        {"payload under another kind's key",
         "{" REQ R"(,"sourceSite":"x","siteContext":{"runtime":{"kind":"bilibili","generic":{}}}})", std::nullopt},
        {"generic member not a string",
         "{" REQ R"(,"sourceSite":"x","siteContext":{"runtime":{"kind":"generic","generic":{"a":1}}}})", std::nullopt},
        {"youtube payload missing a flag",
         "{" REQ R"(,"sourceSite":"x","siteContext":{"runtime":{"kind":"youtube","youtube":{"clientId":"a",)"
         R"("requestedClientId":"a","baseClientId":"a","clientName":"a","clientVersion":"1",)"
         R"("playerTokenProvided":false,"canFetchGvsToken":false,"canFetchSubsToken":false,"isAuthenticated":false}}}})",
         std::nullopt},
        {"youtube flag as text",
         "{" REQ R"(,"sourceSite":"x","siteContext":{"runtime":{"kind":"youtube","youtube":{"clientId":"a",)"
         R"("requestedClientId":"a","baseClientId":"a","clientName":"a","clientVersion":"1","playerTokenProvided":"false",)"
         R"("canFetchGvsToken":false,"canFetchSubsToken":false,"isAuthenticated":false,"isPremium":false}}}})",
         std::nullopt},
        {"bilibili id with a fraction",
         "{" REQ R"(,"sourceSite":"x","siteContext":{"runtime":{"kind":"bilibili","bilibili":{"aid":1.5}}}})",
         std::nullopt},
        {"bilibili id as text",
         "{" REQ R"(,"sourceSite":"x","siteContext":{"runtime":{"kind":"bilibili","bilibili":{"cid":"42"}}}})",
         std::nullopt},
        {"legacy key not a string", "{" REQ R"(,"sourceSite":"youtube","clientId":"ios","baseClientId":"web",)"
                                    R"("clientName":5,"clientVersion":"1"})",
         std::nullopt},
        {"legacy actualClientId not a string", "{" REQ R"(,"sourceSite":"youtube","actualClientId":{},)" LEGACY_REST "}",
         std::nullopt},
        {"empty tuning", "{" REQ R"(,"sourceSite":"x","downloadTuning":{}})", std::nullopt},
        {"tuning in other case", "{" REQ R"(,"sourceSite":"x","downloadTuning":{"chunkStrategy":"GoogleVideo"}})",
         std::nullopt},
        {"tuning as text", "{" REQ R"(,"sourceSite":"x","downloadTuning":"none"})", std::nullopt},
    };
#undef REQ
#undef YT_PAYLOAD
#undef LEGACY_REST
    checkTable(cases, &downloadRequestProfileFromJsonText);
    checkGarbage(&downloadRequestProfileFromJsonText);

    const std::vector<DecodeCase<DownloadRequestTuning>> tunings = {
        {"none", R"({"chunkStrategy":"none"})", DownloadRequestTuning{DownloadChunkStrategyKind::none}},
        {"single connection, extra member", R"({"chunkStrategy":"singleConnection","x":1})",
         DownloadRequestTuning{DownloadChunkStrategyKind::singleConnection}},
        {"missing", R"({})", std::nullopt},
        {"null", R"({"chunkStrategy":null})", std::nullopt},
        {"unknown", R"({"chunkStrategy":"parallel"})", std::nullopt},
    };
    checkTable(tunings, &downloadRequestTuningFromJsonText);
}

TEST(RecordsJson, RequestProfileWrittenForm) {
    // A bare profile gains headers and cookie policy, and nothing else.
    EXPECT_EQ(keysOf(toJson(profile("vimeo"))),
              (QStringList{"cookiePolicy", "httpHeaders", "sourceSite", "streamingProtocolRaw", "url"}));
    EXPECT_EQ(toJson(profile("vimeo")).value("cookiePolicy").toString(), QStringLiteral("siteScoped"));

    // A profile read through its flat YouTube keys is written with a site context, and the
    // flat keys are gone.
    const auto legacy = downloadRequestProfileFromJsonText(QStringLiteral(
        R"({"url":"u","sourceSite":"youtube","streamingProtocolRaw":"https","clientId":"ios",)"
        R"("baseClientId":"web","clientName":"WEB","clientVersion":"1"})"));
    ASSERT_TRUE(legacy);
    const QJsonObject written = toJson(*legacy);
    EXPECT_FALSE(written.contains("clientId"));
    EXPECT_EQ(written.value("siteContext").toObject().value("runtime").toObject().value("kind").toString(),
              QStringLiteral("youtube"));

    // A runtime context carries only its own payload key, and a bilibili payload only its ids.
    const QJsonObject runtime =
        toJson(SiteRuntimeContext{BilibiliRuntimeContext{std::nullopt, std::nullopt, qint64(7)}});
    EXPECT_EQ(keysOf(runtime), (QStringList{"bilibili", "kind"}));
    EXPECT_EQ(keysOf(runtime.value("bilibili").toObject()), QStringList{"cid"});
    // Large ids survive the trip through text exactly.
    const qint64 big = (qint64(1) << 53) + 1;
    auto withBig = profile("bilibili", SiteRequestContext{SiteRuntimeContext{BilibiliRuntimeContext{{}, big, {}}}});
    EXPECT_EQ(downloadRequestProfileFromJsonText(toJsonText(withBig)), withBig);

    EXPECT_TRUE(attachesSiteCookies(profile("x")));
    auto noCookies = profile("x");
    noCookies.cookiePolicy = DownloadCookiePolicy::none;
    EXPECT_FALSE(attachesSiteCookies(noCookies));
}

TEST(RecordsJson, ParsePoliciesAndSiteOptions) {
    const auto yt = [](std::optional<QString> client, bool strict) {
        return makeDownloadParsePolicy(QStringLiteral("youtube"), DownloadParseMode::standard,
                                       YouTubeSiteParseOptions{std::move(client), strict});
    };
    const auto site = [](const char *key, std::optional<QString> options = std::nullopt) {
        return DownloadParsePolicy{QLatin1String(key), DownloadParseMode::standard, std::move(options)};
    };
    const QString bridgeText = QStringLiteral(R"({"preferFlatCollectionPreview":true,"allowCollectionImport":true})");

    const std::vector<DecodeCase<DownloadParsePolicy>> cases = {
        {"today's layout", R"({"siteKey":"vimeo","mode":"standard","siteOptionsJSON":"{\"preferFlatCollectionPreview\":true,\"allowCollectionImport\":true}"})",
         site("vimeo", bridgeText)},
        {"mode missing or null", R"({"siteKey":"vimeo","mode":null})", site("vimeo")},
        {"old site name", R"({"siteName":"bilibili"})", site("bilibili")},
        {"site key wins over site name", R"({"siteKey":"vimeo","siteName":"bilibili"})", site("vimeo")},
        {"null site key falls back to site name", R"({"siteKey":null,"siteName":"bilibili"})", site("bilibili")},
        {"youtube hint", R"({"siteKey":"youtube","preferredClientHint":"ios","strictClientHint":true})",
         yt(QStringLiteral("ios"), true)},
        {"youtube oldest hint", R"({"siteName":"youtube","preferredYouTubeClient":"tv","strictPreferredClient":true})",
         yt(QStringLiteral("tv"), true)},
        {"youtube hint beats the oldest members",
         R"({"siteKey":"youtube","preferredClientHint":"ios","strictClientHint":false,)"
         R"("preferredYouTubeClient":"tv","strictPreferredClient":true})",
         yt(QStringLiteral("ios"), false)},
        {"youtube without any hint still gains options", R"({"siteKey":"youtube","mode":"standard"})",
         yt(std::nullopt, false)},
        {"youtube strict flag without hint", R"({"siteKey":"youtube","strictClientHint":true})", yt(std::nullopt, true)},
        {"youtube options kept as they stand",
         R"({"siteKey":"youtube","siteOptionsJSON":"{\"strictPreferredClient\":false, \"x\":1}","preferredClientHint":"ios"})",
         site("youtube", QStringLiteral(R"({"strictPreferredClient":false, "x":1})"))},
        {"other sites drop hints", R"({"siteKey":"vimeo","preferredClientHint":"ios","strictClientHint":true})",
         site("vimeo")},
        {"oldest members of other sites are not read", R"({"siteKey":"vimeo","strictPreferredClient":"yes"})",
         site("vimeo")},

        {"no site key", R"({"mode":"standard"})", std::nullopt},
        {"site key not a string", R"({"siteKey":1,"siteName":"vimeo"})", std::nullopt},
        {"unknown mode", R"({"siteKey":"vimeo","mode":"fast"})", std::nullopt},
        {"mode not a string", R"({"siteKey":"vimeo","mode":0})", std::nullopt},
        {"options not a string", R"({"siteKey":"vimeo","siteOptionsJSON":{}})", std::nullopt},
        {"hint not a string", R"({"siteKey":"vimeo","preferredClientHint":3})", std::nullopt},
        {"strict hint not a boolean", R"({"siteKey":"vimeo","strictClientHint":"true"})", std::nullopt},
        {"youtube oldest strict flag as text", R"({"siteKey":"youtube","strictPreferredClient":"yes"})", std::nullopt},
        {"youtube oldest strict flag beside options",
         R"({"siteKey":"youtube","siteOptionsJSON":"{}","preferredYouTubeClient":1})", std::nullopt},
    };
    checkTable(cases, &downloadParsePolicyFromJsonText);
    checkGarbage(&downloadParsePolicyFromJsonText);

    YTDLPBridgeSiteParseOptions fullBridge;
    fullBridge.preferFlatCollectionPreview = true;
    fullBridge.collectionPreviewEntryLimit = 50;
    fullBridge.extractorArgs = QMap<QString, QString>{{QStringLiteral("youtube"), QStringLiteral("player_client=web")}};
    fullBridge.geoBypassCountry = QStringLiteral("US");
    fullBridge.proxy = QStringLiteral("socks5://127.0.0.1:1080");
    fullBridge.formatFilter = QStringLiteral("best");
    fullBridge.httpHeaders = QMap<QString, QString>{{QStringLiteral("Referer"), QStringLiteral("r")}};
    fullBridge.userAgent = QStringLiteral("UA");
    fullBridge.cookiePolicy = DownloadCookiePolicy::none;
    const std::vector<DecodeCase<YTDLPBridgeSiteParseOptions>> bridge = {
        {"flags only", R"({"preferFlatCollectionPreview":false,"allowCollectionImport":false})",
         YTDLPBridgeSiteParseOptions{}},
        {"every member",
         R"({"preferFlatCollectionPreview":true,"allowCollectionImport":false,"collectionPreviewEntryLimit":50,)"
         R"("extractorArgs":{"youtube":"player_client=web"},"geoBypassCountry":"US","proxy":"socks5://127.0.0.1:1080",)"
         R"("formatFilter":"best","httpHeaders":{"Referer":"r"},"userAgent":"UA","cookiePolicy":"none"})",
         fullBridge},
        {"null optionals", R"({"preferFlatCollectionPreview":false,"allowCollectionImport":false,)"
                           R"("collectionPreviewEntryLimit":null,"cookiePolicy":null,"extractorArgs":null})",
         YTDLPBridgeSiteParseOptions{}},
        {"youtube options are no bridge options", R"({"preferredClientId":"ios","strictPreferredClient":true})",
         std::nullopt},
        {"unknown cookie policy", R"({"preferFlatCollectionPreview":true,"allowCollectionImport":true,"cookiePolicy":"all"})",
         std::nullopt},
        {"limit with a fraction",
         R"({"preferFlatCollectionPreview":true,"allowCollectionImport":true,"collectionPreviewEntryLimit":2.5})",
         std::nullopt},
        {"limit out of range",
         R"({"preferFlatCollectionPreview":true,"allowCollectionImport":true,"collectionPreviewEntryLimit":99999999999})",
         std::nullopt},
    };
    checkTable(bridge, &ytdlpBridgeSiteParseOptionsFromJsonText);

    const std::vector<DecodeCase<YouTubeSiteParseOptions>> youtube = {
        {"both members", R"({"preferredClientId":"ios","strictPreferredClient":true})",
         YouTubeSiteParseOptions{QStringLiteral("ios"), true}},
        {"no preferred client", R"({"strictPreferredClient":false})", YouTubeSiteParseOptions{}},
        {"strict flag missing", R"({"preferredClientId":"ios"})", std::nullopt},
        {"strict flag as number", R"({"strictPreferredClient":1})", std::nullopt},
    };
    checkTable(youtube, &youTubeSiteParseOptionsFromJsonText);
}

TEST(RecordsJson, ParsePolicyOperations) {
    YTDLPBridgeSiteParseOptions options;
    options.preferFlatCollectionPreview = options.allowCollectionImport = true;
    options.collectionPreviewEntryLimit = 50;
    const auto bridgePolicy = makeDownloadParsePolicy(QStringLiteral("vimeo"), DownloadParseMode::standard, options);
    const auto stored = parsePolicyFromColumn(toJsonText(bridgePolicy));
    ASSERT_TRUE(stored);
    EXPECT_EQ(ytdlpBridgeOptions(*stored), options);
    EXPECT_FALSE(decodeSiteOptions<YouTubeSiteParseOptions>(*stored));
    EXPECT_EQ(keysOf(toJson(bridgePolicy)), (QStringList{"mode", "siteKey", "siteOptionsJSON"}));

    // The options an old YouTube policy gains on reading are YouTube options, not bridge ones.
    const auto oldYouTube = parsePolicyFromColumn(QStringLiteral(R"({"siteName":"youtube","preferredClientHint":"tv"})"));
    ASSERT_TRUE(oldYouTube);
    EXPECT_EQ(decodeSiteOptions<YouTubeSiteParseOptions>(*oldYouTube),
              (YouTubeSiteParseOptions{QStringLiteral("tv"), false}));
    EXPECT_FALSE(ytdlpBridgeOptions(*oldYouTube));
    EXPECT_EQ(keysOf(toJson(*oldYouTube)), (QStringList{"mode", "siteKey", "siteOptionsJSON"}));

    const auto plain = makeDownloadParsePolicy(QStringLiteral("ted"));
    EXPECT_EQ(keysOf(toJson(plain)), (QStringList{"mode", "siteKey"}));
    EXPECT_FALSE(ytdlpBridgeOptions(plain));
    EXPECT_FALSE(ytdlpBridgeOptions(DownloadParsePolicy{QStringLiteral("x"), {}, QStringLiteral("not json")}));

    EXPECT_TRUE(passesSiteCookieFile(std::nullopt));
    EXPECT_TRUE(passesSiteCookieFile(YTDLPBridgeSiteParseOptions{}));
    options.cookiePolicy = DownloadCookiePolicy::siteScoped;
    EXPECT_TRUE(passesSiteCookieFile(options));
    options.cookiePolicy = DownloadCookiePolicy::none;
    EXPECT_FALSE(passesSiteCookieFile(options));

    const QJsonObject oldest{{"preferredYouTubeClient", "tv"}, {"strictPreferredClient", true}};
    EXPECT_EQ(decodeLegacyClientHints(oldest, QStringLiteral("youtube")),
              (LegacyClientHints{QStringLiteral("tv"), true}));
    EXPECT_EQ(decodeLegacyClientHints(oldest, QStringLiteral("vimeo")), LegacyClientHints{});
    EXPECT_FALSE(decodeLegacyClientHints(QJsonObject{{"strictPreferredClient", 1}}, QStringLiteral("youtube")));
}

DownloadSubtitleSelectionSnapshot subtitle(std::optional<QString> source = std::nullopt) {
    DownloadSubtitleSelectionSnapshot s;
    s.id = QStringLiteral("en");
    s.languageKey = QStringLiteral("en");
    s.languageCode = QStringLiteral("en-US");
    s.extractorSourceId = std::move(source);
    return s;
}

DownloadResolvedFormatSnapshot format(const char *id, std::optional<SiteRequestContext> context = std::nullopt) {
    DownloadResolvedFormatSnapshot f;
    f.formatId = QLatin1String(id);
    f.container = QStringLiteral("mp4");
    f.codec = QStringLiteral("avc1");
    f.bitrate = 2500;
    f.hasVideo = true;
    f.streamingProtocolRaw = QStringLiteral("https");
    f.siteContext = std::move(context);
    return f;
}

TEST(RecordsJson, SelectionRecords) {
    DownloadSubtitleSelectionSnapshot fullSubtitle = subtitle(QStringLiteral("web"));
    fullSubtitle.categoryRaw = QStringLiteral("automatic_captions");
    fullSubtitle.preferredExt = QStringLiteral("vtt");
#define SUB R"("id":"en","languageKey":"en","languageCode":"en-US")"
    checkTable<DownloadSubtitleSelectionSnapshot>(
        {
            {"required only", "{" SUB "}", subtitle()},
            {"every member", "{" SUB R"(,"categoryRaw":"automatic_captions","preferredExt":"vtt","sourceClientId":"web"})",
             fullSubtitle},
            {"member name is not the stored key", "{" SUB R"(,"extractorSourceId":"web"})", subtitle()},
            {"null optionals", "{" SUB R"(,"categoryRaw":null,"preferredExt":null,"sourceClientId":null})", subtitle()},
            {"missing language code", R"({"id":"en","languageKey":"en"})", std::nullopt},
            {"id not a string", R"({"id":1,"languageKey":"en","languageCode":"en"})", std::nullopt},
        },
        &downloadSubtitleSelectionSnapshotFromJsonText);
    checkGarbage(&downloadSubtitleSelectionSnapshotFromJsonText);

    DownloadResolvedFormatSnapshot fullFormat = format("137", youTubeContext("ios", "ios", true));
    fullFormat.contentLength = qint64(5) << 32;
    fullFormat.requestProfile = profile("youtube");
    fullFormat.requestProfile->downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::googleVideo};
    DownloadResolvedFormatSnapshot legacyFormat = format("137", youTubeContext("tv", "tv"));
    legacyFormat.requestProfile = profile("bilibili");
#define FMT R"("formatId":"137","container":"mp4","codec":"avc1","bitrate":2500,"hasVideo":true,"hasAudio":false,"streamingProtocolRaw":"https")"
#define PROFILE R"("url":"https://cdn.example/v.mp4","streamingProtocolRaw":"https")"
    checkTable<DownloadResolvedFormatSnapshot>(
        {
            {"required only, no size", "{" FMT "}", format("137")},
            {"every member",
             "{" FMT R"(,"contentLength":21474836480,"siteContext":{"runtime":{"kind":"youtube","youtube":{)"
             R"("clientId":"ios","requestedClientId":"ios","baseClientId":"web","clientName":"WEB","clientVersion":"2.2024",)"
             R"("playerTokenProvided":true,"canFetchGvsToken":true,"canFetchSubsToken":true,"isAuthenticated":true,"isPremium":true}}},)"
             R"("requestProfile":{)" PROFILE R"(,"sourceSite":"youtube","downloadTuning":{"chunkStrategy":"googleVideo"}}})",
             fullFormat},
            {"legacy flat keys, whatever site the profile names",
             "{" FMT R"(,"clientId":"tv","baseClientId":"web","clientName":"WEB","clientVersion":"2.2024",)"
             R"("requestProfile":{)" PROFILE R"(,"sourceSite":"bilibili"}})",
             legacyFormat},
            {"legacy keys incomplete", "{" FMT R"(,"clientId":"tv","clientName":"WEB"})", format("137")},
            {"empty site context", "{" FMT R"(,"siteContext":{},"clientId":"tv","baseClientId":"web",)"
                                   R"("clientName":"WEB","clientVersion":"1"})",
             format("137", SiteRequestContext{})},
            {"any protocol text", R"({"formatId":"137","container":"mp4","codec":"avc1","bitrate":2500,)"
                                  R"("hasVideo":true,"hasAudio":false,"streamingProtocolRaw":"rtmp"})",
             [] {
                 auto f = format("137");
                 f.streamingProtocolRaw = QStringLiteral("rtmp");
                 return std::optional(f);
             }()},
            {"bitrate as text", R"({"formatId":"1","container":"mp4","codec":"c","bitrate":"2500","hasVideo":true,)"
                                R"("hasAudio":false,"streamingProtocolRaw":"https"})",
             std::nullopt},
            {"missing hasVideo", R"({"formatId":"1","container":"mp4","codec":"c","bitrate":1,"hasAudio":false,)"
                                 R"("streamingProtocolRaw":"https"})",
             std::nullopt},
            {"missing protocol", R"({"formatId":"1","container":"mp4","codec":"c","bitrate":1,"hasVideo":true,"hasAudio":false})",
             std::nullopt},
            {"size as text", "{" FMT R"(,"contentLength":"5"})", std::nullopt},
            {"profile with unknown cookie policy",
             "{" FMT R"(,"requestProfile":{)" PROFILE R"(,"sourceSite":"x","cookiePolicy":"always"}})", std::nullopt},
            {"legacy key not a string", "{" FMT R"(,"clientId":"tv","baseClientId":"web","clientName":[],"clientVersion":"1"})",
             std::nullopt},
        },
        &downloadResolvedFormatSnapshotFromJsonText);

    DownloadSelectionRequest fullRequest{QStringLiteral("mkv"), QStringLiteral("1080p"), fullSubtitle,
                                         QStringLiteral("en-US"), QStringLiteral("a.mkv")};
    DownloadSelectionRequest audioOnly{QStringLiteral("m4a"), QStringLiteral("audio"), {}, {}, QStringLiteral("a.m4a")};
    checkTable<DownloadSelectionRequest>(
        {
            {"audio only", R"({"container":"m4a","qualityId":"audio","outputFileName":"a.m4a"})", audioOnly},
            {"every member",
             R"({"container":"mkv","qualityId":"1080p","audioTrackId":"en-US","outputFileName":"a.mkv",)"
             R"("subtitle":{)" SUB R"(,"categoryRaw":"automatic_captions","preferredExt":"vtt","sourceClientId":"web"}})",
             fullRequest},
            {"null optionals", R"({"container":"m4a","qualityId":"audio","outputFileName":"a.m4a","subtitle":null,"audioTrackId":null})",
             audioOnly},
            {"missing file name", R"({"container":"m4a","qualityId":"audio"})", std::nullopt},
            {"subtitle that does not decode", R"({"container":"m4a","qualityId":"audio","outputFileName":"a","subtitle":{"id":"en"}})",
             std::nullopt},
            {"subtitle not an object", R"({"container":"m4a","qualityId":"audio","outputFileName":"a","subtitle":"en"})",
             std::nullopt},
        },
        &downloadSelectionRequestFromJsonText);
    checkGarbage(&downloadSelectionRequestFromJsonText);

    DownloadResolvedSelection bare{{}, {}, {}, QStringLiteral("mp4"), QStringLiteral("a.mp4")};
    DownloadResolvedSelection split{format("137"), format("140"), subtitle(), QStringLiteral("mp4"), QStringLiteral("a.mp4")};
    split.audio->hasVideo = false;
    split.audio->hasAudio = true;
    checkTable<DownloadResolvedSelection>(
        {
            {"neither video nor audio", R"({"finalContainer":"mp4","finalFileName":"a.mp4"})", bare},
            {"video, audio and subtitle",
             R"({"finalContainer":"mp4","finalFileName":"a.mp4","video":{)" FMT R"(},)"
             R"("audio":{"formatId":"140","container":"mp4","codec":"avc1","bitrate":2500,"hasVideo":false,"hasAudio":true,)"
             R"("streamingProtocolRaw":"https"},"subtitle":{)" SUB R"(}})",
             split},
            {"missing final file name", R"({"finalContainer":"mp4"})", std::nullopt},
            {"video that does not decode", R"({"finalContainer":"mp4","finalFileName":"a","video":{"formatId":"1"}})",
             std::nullopt},
            {"audio as array", R"({"finalContainer":"mp4","finalFileName":"a","audio":[]})", std::nullopt},
        },
        &downloadResolvedSelectionFromJsonText);
    checkGarbage(&downloadResolvedSelectionFromJsonText);
#undef SUB
#undef FMT
#undef PROFILE

    // Absent optionals are left out, and the subtitle source goes under its stored key.
    EXPECT_EQ(keysOf(toJson(subtitle(QStringLiteral("web")))),
              (QStringList{"id", "languageCode", "languageKey", "sourceClientId"}));
    EXPECT_EQ(keysOf(toJson(format("1"))), (QStringList{"bitrate", "codec", "container", "formatId", "hasAudio",
                                                         "hasVideo", "streamingProtocolRaw"}));
    EXPECT_EQ(keysOf(toJson(bare)), (QStringList{"finalContainer", "finalFileName"}));
    EXPECT_EQ(keysOf(toJson(audioOnly)), (QStringList{"container", "outputFileName", "qualityId"}));
}

TEST(RecordsJson, ResumeAndPostprocessStates) {
    const DownloadResumeState bare{{}, {}, 10, 0, {}, {}, {}, {}, {}};
    DownloadResumeState full;
    full.mediaURL = QStringLiteral("https://cdn.example/v");
    full.audioURL = QStringLiteral("https://cdn.example/a");
    full.downloadedBytes = qint64(3) << 40;
    full.totalBytes = qint64(4) << 40;
    full.progressJSON = QStringLiteral(R"({"chunks":[],"totalSize":5})");
    full.videoFragment = DownloadFragmentResumeState{12, 4096, QStringLiteral("/tmp/v.mp4")};
    full.audioFragment = DownloadFragmentResumeState{0, 0, QStringLiteral("/tmp/a.m4a")};
    full.mediaRequestProfile = profile("youtube", youTubeContext("ios", "ios"));
    full.audioRequestProfile = profile("youtube");
    checkTable<DownloadResumeState>(
        {
            {"byte counts only", R"({"downloadedBytes":10,"totalBytes":0})", bare},
            {"every member",
             R"({"mediaURL":"https://cdn.example/v","audioURL":"https://cdn.example/a","downloadedBytes":3298534883328,)"
             R"("totalBytes":4398046511104,"progressJSON":"{\"chunks\":[],\"totalSize\":5}",)"
             R"("videoFragment":{"fragmentIndex":12,"downloadedBytes":4096,"outputPath":"/tmp/v.mp4"},)"
             R"("audioFragment":{"fragmentIndex":0,"downloadedBytes":0,"outputPath":"/tmp/a.m4a"},)"
             R"("mediaRequestProfile":{"url":"https://cdn.example/v.mp4","sourceSite":"youtube","streamingProtocolRaw":"https",)"
             R"("clientId":"ios","baseClientId":"web","clientName":"WEB","clientVersion":"2.2024"},)"
             R"("audioRequestProfile":{"url":"https://cdn.example/v.mp4","sourceSite":"youtube","streamingProtocolRaw":"https"}})",
             full},
            {"null optionals", R"({"downloadedBytes":10,"totalBytes":0,"mediaURL":null,"progressJSON":null,"videoFragment":null,)"
                               R"("mediaRequestProfile":null})",
             bare},
            {"missing total", R"({"downloadedBytes":10})", std::nullopt},
            {"count as text", R"({"downloadedBytes":"10","totalBytes":0})", std::nullopt},
            {"count with a fraction", R"({"downloadedBytes":10.5,"totalBytes":0})", std::nullopt},
            {"fragment without output path",
             R"({"downloadedBytes":10,"totalBytes":0,"videoFragment":{"fragmentIndex":1,"downloadedBytes":1}})", std::nullopt},
            {"profile that does not decode",
             R"({"downloadedBytes":10,"totalBytes":0,"audioRequestProfile":{"url":"u"}})", std::nullopt},
            {"progress as object", R"({"downloadedBytes":10,"totalBytes":0,"progressJSON":{"chunks":[]}})", std::nullopt},
        },
        &downloadResumeStateFromJsonText);
    checkGarbage(&downloadResumeStateFromJsonText);

    const DownloadPostprocessState pending{DownloadPostprocessStage::pending, {}, {}, subtitle(QStringLiteral("web"))};
    const DownloadPostprocessState embedding{DownloadPostprocessStage::embeddingSubtitle, QStringLiteral("/d/a.mp4"),
                                             QStringLiteral("/d/a.en.vtt"), {}};
    checkTable<DownloadPostprocessState>(
        {
            {"pending with track",
             R"({"stage":"pending","track":{"id":"en","languageKey":"en","languageCode":"en-US","sourceClientId":"web"}})",
             pending},
            {"embedding with paths", R"({"stage":"embeddingSubtitle","filePath":"/d/a.mp4","subtitlePath":"/d/a.en.vtt","track":null})",
             embedding},
            {"none", R"({"stage":"none"})", DownloadPostprocessState{}},
            {"unknown stage", R"({"stage":"done"})", std::nullopt},
            {"stage missing", R"({"filePath":"/d/a.mp4"})", std::nullopt},
            {"stage null", R"({"stage":null})", std::nullopt},
            {"track that does not decode", R"({"stage":"pending","track":{"id":"en"}})", std::nullopt},
        },
        &downloadPostprocessStateFromJsonText);
    checkGarbage(&downloadPostprocessStateFromJsonText);

    EXPECT_EQ(keysOf(toJson(bare)), (QStringList{"downloadedBytes", "totalBytes"}));
    EXPECT_EQ(keysOf(toJson(DownloadPostprocessState{})), QStringList{"stage"});
}

TEST(RecordsJson, ColumnsDecodeIndependently) {
    // One row whose selection request is broken: the other columns still read.
    const std::optional<QString> request = QStringLiteral(R"({"container":"mp4","qualityId":)");
    const std::optional<QString> resolved = QStringLiteral(R"({"finalContainer":"mp4","finalFileName":"a.mp4"})");
    const std::optional<QString> resume = QStringLiteral(R"({"downloadedBytes":1,"totalBytes":2})");
    const std::optional<QString> postprocess = QStringLiteral(R"({"stage":"completed"})");
    const std::optional<QString> policy = QStringLiteral(R"({"siteName":"bilibili"})");
    EXPECT_FALSE(selectionRequestFromColumn(request));
    EXPECT_TRUE(selectionResolvedFromColumn(resolved));
    EXPECT_EQ(resumeStateFromColumn(resume)->totalBytes, 2);
    EXPECT_EQ(postprocessStateFromColumn(postprocess)->stage, DownloadPostprocessStage::completed);
    EXPECT_EQ(parsePolicyFromColumn(policy)->siteKey, QStringLiteral("bilibili"));
    EXPECT_FALSE(parsePolicyFromColumn(std::nullopt));
    EXPECT_FALSE(resumeStateFromColumn(QString()));
}

// A torrent task's chosen files are kept as runs of indexes, so that a choice of most of a large
// torrent stays a short text; the list of numbers of earlier rows still reads.
TEST(RecordsJson, TorrentFileSelectionKeepsRunsAsRanges) {
    const struct {
        QList<int> indexes;
        const char *text;
    } written[] = {
        {{}, ""},
        {{4}, "4"},
        {{1, 2, 3, 7, 9, 10}, "1-3,7,9-10"},
        {{3, 1}, "3,1"},
        {{5, 6, 5, 6}, "5-6,5-6"},
    };
    for (const auto &c : written) {
        EXPECT_EQ(indexRangesText(c.indexes), QString::fromLatin1(c.text)) << c.text;
        if (!c.indexes.isEmpty()) {
            EXPECT_EQ(indexesFromRangesText(QString::fromLatin1(c.text)), c.indexes) << c.text;
        }
    }
    QList<int> most;
    for (int index = 1; index <= 200'000; ++index) {
        if (index != 1000)
            most.append(index);
    }
    EXPECT_EQ(indexRangesText(most), QStringLiteral("1-999,1001-200000"));
    DownloadTaskRecord record;
    record.extraJson = torrentFileSelectionExtraJson(most);
    EXPECT_EQ(*record.extraJson, QStringLiteral(R"({"torrentFileIndices":"1-999,1001-200000"})"));
    EXPECT_EQ(record.torrentFileSelection(), most);

    const struct {
        const char *extra;
        std::optional<QList<int>> read;
    } stored[] = {
        {R"({"torrentFileIndices":[2,3,9]})", QList<int>{2, 3, 9}},
        {R"({"torrentFileIndices":"2-3,9","failureReason":{"key":"x"}})", QList<int>{2, 3, 9}},
        {R"({"torrentFileIndices":[]})", std::nullopt},
        {R"({"torrentFileIndices":[0,1]})", std::nullopt},
        {R"({"torrentFileIndices":""})", std::nullopt},
        {R"({"torrentFileIndices":"0-3"})", std::nullopt},
        {R"({"torrentFileIndices":"5-3"})", std::nullopt},
        {R"({"torrentFileIndices":"1,,2"})", std::nullopt},
        {R"({"torrentFileIndices":"1-2-3"})", std::nullopt},
        {R"({"torrentFileIndices":"+1"})", std::nullopt},
        {R"({"torrentFileIndices":"1- 2"})", std::nullopt},
        {R"({"torrentFileIndices":"1-2000000000"})", std::nullopt},
        {R"({"torrentFileIndices":"x"})", std::nullopt},
        {R"({"failureReason":{"key":"x"}})", std::nullopt},
    };
    for (const auto &c : stored) {
        record.extraJson = QString::fromLatin1(c.extra);
        EXPECT_EQ(record.torrentFileSelection(), c.read) << c.extra;
    }
}

} // namespace
} // namespace tarvio
