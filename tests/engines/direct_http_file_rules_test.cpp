#include "sites/direct_http_file_metadata.h"
#include "engines/direct_http_file_metadata_resolver.h"
#include "sites/direct_http_file_rules.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace tarvio {
namespace {

using Headers = std::initializer_list<std::pair<const char *, const char *>>;
namespace Names = DirectHTTPFileNameResolver;
namespace Types = DirectHTTPFileTypeDetector;

platform::HttpResponseHead responseHead(Headers headers, const char *url = "http://files.test/", int status = 200) {
    platform::HttpResponseHead head;
    head.status = status;
    head.url = QUrl(QString::fromUtf8(url));
    for (const auto &[name, value] : headers)
        head.headers.append({QByteArray(name), QByteArray(value)});
    return head;
}

// Every name the rules hand out must stay one plain entry of the download folder.
void expectSafeName(const QString &name) {
    EXPECT_FALSE(name.isEmpty());
    EXPECT_FALSE(name.contains(QLatin1Char('/'))) << name.toStdString();
    EXPECT_FALSE(name.contains(QChar(0))) << name.toStdString();
    EXPECT_FALSE(name.startsWith(QLatin1Char('.'))) << name.toStdString();
    EXPECT_LE(name.toUtf8().size(), Names::kMaxFileNameBytes) << name.toStdString();
    for (const QChar c : name)
        EXPECT_GE(c.unicode(), 0x20) << name.toStdString();
}

TEST(DirectHTTPFileNames, SuggestedNameFromDispositionOrURL) {
    struct Case {
        const char *disposition;  // nullptr: no header
        const char *url;
        const char *expected;
    };
    const Case cases[] = {
        {"attachment; filename=\"report.pdf\"", "http://files.test/get?id=1", "report.pdf"},
        {"inline; filename*=UTF-8''a%20b.pdf", "http://files.test/x", "a b.pdf"},
        {"attachment; filename=\"x.zip\"; filename*=UTF-8''y.zip", "http://files.test/x", "y.zip"},
        {"attachment; FILENAME*=utf-8'en'%E4%B8%AD%E6%96%87.zip", "http://files.test/x", "中文.zip"},
        {"attachment; filename*=iso-8859-1''caf%E9.txt", "http://files.test/x", "café.txt"},
        // An apostrophe left unencoded in the name belongs to the name.
        {"attachment; filename*=UTF-8''it's.pdf", "http://files.test/x", "it's.pdf"},
        // Bad escapes and bytes that are no UTF-8 keep the text as sent.
        {"attachment; filename*=UTF-8''50%ZZ%.pdf", "http://files.test/x", "50%ZZ%.pdf"},
        {"attachment; filename*=UTF-8''%FF%FE.bin", "http://files.test/x", "%FF%FE.bin"},
        {"attachment; filename=\"100%.txt\"", "http://files.test/x", "100%.txt"},
        // No name in filename*, no filename at all: the URL decides.
        {"attachment; filename*=UTF-8''", "http://files.test/dir/fallback.bin", "fallback.bin"},
        {"attachment", "http://files.test/dir/fallback.bin", "fallback.bin"},
        {"attachment; filename*=\"\"", "http://files.test/", "download"},
        // A quoted name may hold a ";".
        {"attachment; filename=\"a;b.pdf\"", "http://files.test/x", "a;b.pdf"},
        {"attachment; filename=\"\xE4\xB8\xAD.zip\"", "http://files.test/x", "中.zip"},
        // Hostile names stay inside the folder.
        {"attachment; filename=\"../../etc/passwd\"", "http://files.test/x", "_.._etc_passwd"},
        {"attachment; filename=\"..%2F..%2Fx\"", "http://files.test/x", "_.._x"},
        {"attachment; filename=\"..\"", "http://files.test/x", "download"},
        {"attachment; filename=\".bashrc\"", "http://files.test/x", "bashrc"},
        {"attachment; filename*=UTF-8''a%00b%0A%1Bc.txt", "http://files.test/x", "a_b__c.txt"},
        {"attachment; filename=\"C:\\\\temp\\\\x|y.exe\"", "http://files.test/x", "C___temp__x_y.exe"},
        // From the URL: last component, decoded once, trailing slash ignored.
        {nullptr, "http://files.test/dir/My%20File%2Ezip?x=1", "My File.zip"},
        {nullptr, "http://files.test/a/b/", "b"},
        {nullptr, "http://files.test/%25E4.bin", "%E4.bin"},
        {nullptr, "http://files.test/", "download"},
        {nullptr, "http://files.test", "download"},
        {nullptr, "http://files.test/%2E%2E", "download"},
        {nullptr, "http://files.test/x%2F..%2F..%2Fetc", "x_.._.._etc"},
        {nullptr, "http://files.test/%E4%B8%AD%E6%96%87.mp4", "中文.mp4"},
    };
    for (const Case &c : cases) {
        const auto head = c.disposition ? responseHead({{"Content-Disposition", c.disposition}}, c.url)
                                        : responseHead({}, c.url);
        const QString name = Names::suggestedFileName(head, head.url);
        EXPECT_EQ(name, QString::fromUtf8(c.expected)) << (c.disposition ? c.disposition : c.url);
        expectSafeName(name);
    }
}

TEST(DirectHTTPFileNames, SanitizerKeepsNamesInsideTheFolder) {
    struct Case {
        QString input;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("  ..report:final?.pdf.. "), QStringLiteral("report_final_.pdf")},
        {QStringLiteral("..."), QStringLiteral("download")},
        {QStringLiteral(" \t\n"), QStringLiteral("download")},
        {QStringLiteral("a<b>c\"d*e"), QStringLiteral("a_b_c_d_e")},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("b"), QStringLiteral("a_b")},
        {QStringLiteral("a\u200Eb\uE000c"), QStringLiteral("a_b_c")},  // format, private use
        {QStringLiteral("x") + QChar(0xD800) + QStringLiteral("y"), QStringLiteral("x_y")},  // lone surrogate
        {QStringLiteral("emoji \U0001F600.png"), QStringLiteral("emoji \U0001F600.png")},
        {QStringLiteral("./"), QStringLiteral("_")},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Names::sanitizeFileName(c.input), c.expected) << c.input.toStdString();
        expectSafeName(Names::sanitizeFileName(c.input));
    }

    // Over-long names are cut on a character boundary and keep a short extension.
    const QString longAscii = Names::sanitizeFileName(QString(300, QLatin1Char('a')) + QStringLiteral(".mp4"));
    EXPECT_TRUE(longAscii.endsWith(QLatin1String("aaa.mp4")));
    expectSafeName(longAscii);
    const QString wide = QString(120, QChar(0x4E2D)) + QString(60, QChar(0x0020)) + QStringLiteral("\U0001F600");
    const QString cut = Names::sanitizeFileName(wide);
    expectSafeName(cut);
    EXPECT_EQ(QString::fromUtf8(cut.toUtf8()), cut);
    EXPECT_TRUE(wide.startsWith(cut));
    const QString longExtension = Names::sanitizeFileName(QStringLiteral("a.") + QString(300, QLatin1Char('x')));
    expectSafeName(longExtension);
}

TEST(DirectHTTPFileTypes, ExtensionAndDownloadDecision) {
    struct Case {
        Headers headers;
        const char *url;
        const char *expectedName;  // nullptr: not downloadable
        const char *expectedExtension;
    };
    const Case cases[] = {
        {{{"Content-Type", "text/html; charset=utf-8"}}, "http://files.test/page", nullptr, nullptr},
        {{{"Content-Type", "text/html; charset=utf-8"}, {"Content-Disposition", "attachment"}},
         "http://files.test/page", "page", "bin"},
        // filename*= alone is no attachment; the HTML type rejects it.
        {{{"Content-Type", "text/html"}, {"Content-Disposition", "inline; filename*=UTF-8''a%20b.pdf"}},
         "http://files.test/x", nullptr, nullptr},
        {{{"Content-Type", "application/json"}}, "http://files.test/data.zip", nullptr, nullptr},
        {{{"Content-Type", "text/plain"}}, "http://files.test/notes.pdf", nullptr, nullptr},
        {{{"Content-Type", "application/xml"}}, "http://files.test/feed", "feed", "bin"},
        {{{"Content-Type", "application/xml"}}, "http://files.test/page.php", nullptr, nullptr},
        {{{"Content-Type", "Video/MP4; codecs=\"avc1\""}}, "http://files.test/stream", "stream", "mp4"},
        {{{"Content-Type", "application/zip"}}, "http://files.test/archive", "archive", "zip"},
        {{{"Content-Type", "application/octet-stream"}}, "http://files.test/tool.php", "tool.php", "php"},
        {{{"Content-Type", "image/png"}}, "http://files.test/img.php", "img.php", "php"},
        {{{"Content-Type", ";"}}, "http://files.test/x.php", nullptr, nullptr},
        {{}, "http://files.test/report.PDF", "report.PDF", "pdf"},
        {{}, "http://files.test/index.php", nullptr, nullptr},
        {{{"Content-Disposition", "attachment; filename=\"movie.MKV\""}}, "http://files.test/get.php",
         "movie.MKV", "mkv"},
        // The name has no extension; the URL's path gives it.
        {{{"Content-Disposition", "attachment; filename=\"archive\""}}, "http://files.test/a.TGZ", "archive",
         "tgz"},
        // A URL extension holding control characters is made safe.
        {{{"Content-Type", "application/octet-stream"}, {"Content-Disposition", "attachment; filename=\".x\""}},
         "http://files.test/f.a%0Ab", "x", "a_b"},
    };
    for (const Case &c : cases) {
        const auto head = responseHead(c.headers, c.url);
        const auto result = DirectHTTPFileMetadataResolver::detectionResult(QString::fromUtf8(c.url), head);
        const auto *metadata = result.metadata();
        if (!c.expectedName) {
            EXPECT_EQ(result, DirectHTTPFileDetectionResult::notAFile(
                                  QStringLiteral("Response is not a direct downloadable file")))
                << c.url;
            continue;
        }
        ASSERT_TRUE(metadata) << c.url;
        EXPECT_EQ(metadata->suggestedFileName, QString::fromUtf8(c.expectedName)) << c.url;
        EXPECT_EQ(metadata->fileExtension, QString::fromUtf8(c.expectedExtension)) << c.url;
    }

    EXPECT_EQ(Types::extensionForMimeType(QStringLiteral("AUDIO/MPEG;;")), QStringLiteral("mp3"));
    EXPECT_EQ(Types::extensionForMimeType(QStringLiteral(" video/mp4")), std::nullopt);
    EXPECT_EQ(Types::extensionForMimeType(std::nullopt), std::nullopt);
    EXPECT_EQ(Types::downloadableExtensions().size(), 33);
}

TEST(DirectHTTPFileHeaders, LengthRangesAndKeptHeaders) {
    struct Case {
        Headers headers;
        std::optional<qint64> length;
        bool ranges;
    };
    const Case cases[] = {
        {{{"Content-Range", "bytes 0-0/5000"}, {"Content-Length", "1"}}, 5000, true},
        {{{"Content-Range", "bytes 0-0/*"}, {"Content-Length", "1"}}, 1, true},
        {{{"Content-Range", "bytes 0-0/abc"}, {"Content-Length", "10"}}, std::nullopt, true},
        {{{"content-length", "+42"}, {"accept-ranges", "Bytes"}}, 42, true},
        {{{"Content-Length", "-5"}, {"Accept-Ranges", "none"}}, std::nullopt, false},
        {{{"Content-Length", ""}}, std::nullopt, false},
        {{{"Content-Length", "12x"}}, std::nullopt, false},
        {{{"Content-Length", "99999999999999999999"}}, std::nullopt, false},
        {{}, std::nullopt, false},
    };
    for (const Case &c : cases) {
        const auto head = responseHead(c.headers);
        EXPECT_EQ(DirectHTTPFileMetadataResolver::contentLength(head), c.length);
        EXPECT_EQ(DirectHTTPFileMetadataResolver::acceptsRanges(head), c.ranges);
    }

    const auto head = responseHead({{"etag", "\"v1\""},
                                    {"content-type", "video/mp4"},
                                    {"Set-Cookie", "session=secret"},
                                    {"last-modified", "Mon, 01 Jan 2024 00:00:00 GMT"}});
    const QMap<QString, QString> expected = {{QStringLiteral("ETag"), QStringLiteral("\"v1\"")},
                                             {QStringLiteral("Content-Type"), QStringLiteral("video/mp4")},
                                             {QStringLiteral("Last-Modified"),
                                              QStringLiteral("Mon, 01 Jan 2024 00:00:00 GMT")}};
    EXPECT_EQ(DirectHTTPFileMetadataResolver::safeHeaders(head), expected);

    EXPECT_TRUE(DirectHTTPFileMetadataResolver::canUseHEADResponse(responseHead({{"Content-Length", ""}})));
    EXPECT_FALSE(DirectHTTPFileMetadataResolver::canUseHEADResponse(responseHead({{"ETag", "x"}})));
    EXPECT_FALSE(DirectHTTPFileMetadataResolver::canUseHEADResponse(
        responseHead({{"Content-Type", "video/mp4"}}, "http://files.test/", 405)));
}

TEST(DirectHTTPFileMetadataJson, RoundTripAndStrictReading) {
    DirectHTTPFileMetadata full;
    full.originalURL = QStringLiteral("http://files.test/a b.zip");
    full.finalURL = QStringLiteral("http://cdn.files.test/a%20b.zip");
    full.suggestedFileName = QStringLiteral("a b.zip");
    full.fileExtension = QStringLiteral("zip");
    full.mimeType = QStringLiteral("application/zip");
    full.contentLength = 5'000'000'000;
    full.acceptsRanges = true;
    full.statusCode = 206;
    full.sourceHost = QStringLiteral("cdn.files.test");
    full.responseHeaders = {{QStringLiteral("ETag"), QStringLiteral("x")}};
    DirectHTTPFileMetadata bare = full;
    bare.mimeType.reset();
    bare.contentLength.reset();

    for (const auto &metadata : {full, bare})
        EXPECT_EQ(directHTTPFileMetadataFromJsonText(toJsonText(metadata)), metadata);
    EXPECT_EQ(toJson(full).keys().size(), 10);
    EXPECT_FALSE(toJson(bare).contains(QStringLiteral("mimeType")));
    EXPECT_FALSE(toJson(bare).contains(QStringLiteral("contentLength")));

    for (const char *key : {"originalURL", "finalURL", "suggestedFileName", "fileExtension", "acceptsRanges",
                            "statusCode", "sourceHost", "responseHeaders"}) {
        QJsonObject json = toJson(full);
        json.remove(QString::fromLatin1(key));
        EXPECT_FALSE(directHTTPFileMetadataFromJson(json)) << key;
    }
    QJsonObject negative = toJson(full);
    negative.insert(QStringLiteral("contentLength"), -1);
    EXPECT_FALSE(directHTTPFileMetadataFromJson(negative));
    QJsonObject wrongType = toJson(full);
    wrongType.insert(QStringLiteral("mimeType"), 3);
    EXPECT_FALSE(directHTTPFileMetadataFromJson(wrongType));
}

} // namespace
} // namespace tarvio
