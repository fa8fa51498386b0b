#include "extractor/ytdlp_json_bridge.h"

#include <QProcess>

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using namespace YTDLPJSONBridge;

TEST(YTDLPJSONBridgeText, DisplayNames) {
    const struct {
        const char *key;
        const char *site;
        const char *browser;
    } cases[] = {
        {"youtube", "YouTube", "youtube"},
        {"bilibili", "Bilibili", "bilibili"},
        {"douyin", "抖音", "douyin"},
        {"xiaohongshu", "小红书", "xiaohongshu"},
        {"edge", "edge", "Microsoft Edge"},
        {"chrome", "chrome", "Google Chrome"},
        {"safari", "safari", "Safari"},
        {"brave", "brave", "Brave"},
        {"chromium", "chromium", "Chromium"},
        {"firefox", "firefox", "Firefox"},
        {"vimeo", "vimeo", "vimeo"},
        {"opera", "opera", "opera"},
        {"YouTube", "YouTube", "YouTube"},  // keys match exactly
        {"Chrome", "Chrome", "Chrome"},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        const QString key = QString::fromUtf8(c.key);
        EXPECT_EQ(siteDisplayName(key), QString::fromUtf8(c.site)) << c.key;
        EXPECT_EQ(browserCookieDisplayName(key), QString::fromUtf8(c.browser)) << c.key;
    }
}

TEST(YTDLPJSONBridgeText, ShellEscape) {
    const struct {
        const char *word;
        const char *expected;
    } cases[] = {
        {"", "''"},
        {"--dump-single-json", "--dump-single-json"},
        {"https://www.example.com/watch?v=abc", "'https://www.example.com/watch?v=abc'"},
        {"/usr/bin/tarvio_helper", "/usr/bin/tarvio_helper"},
        {"a=b:c.d_e-f/g", "a=b:c.d_e-f/g"},
        {"deno:/opt/my tools/deno", "'deno:/opt/my tools/deno'"},
        {"it's", R"('it'\''s')"},
        {"'", R"(''\''')"},
        {"$HOME", "'$HOME'"},
        {"a,b", "'a,b'"},
        {"é", "'é'"},
        {"tab\there", "'tab\there'"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(shellEscapeCommandComponent(QString::fromUtf8(c.word)), QString::fromUtf8(c.expected))
            << c.word;
}

TEST(YTDLPJSONBridgeText, RenderedCommandParsesBackToTheSameWords) {
    // The log line is meant to be pasted into a shell: let a real shell split it again.
    const QStringList words{
        QString(),
        QStringLiteral("plain-word"),
        QStringLiteral("two words"),
        QStringLiteral("it's"),
        QStringLiteral("''"),
        QStringLiteral("$HOME `id` $(id) \\ \" ; | & * ? ~ # !"),
        QStringLiteral("line\nbreak"),
        QStringLiteral("漢字 é"),
        QStringLiteral("--js-runtimes"),
        QStringLiteral("deno:/tmp/with space/deno"),
    };
    const QString command =
        renderInvocationCommand(QStringLiteral("printf"), QStringList{QStringLiteral("%s\\0")} + words);

    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    ASSERT_TRUE(shell.waitForFinished(30'000)) << command.toStdString();
    ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    QList<QByteArray> parsed = shell.readAllStandardOutput().split('\0');
    ASSERT_FALSE(parsed.isEmpty());
    parsed.removeLast();  // after the final terminator
    QStringList decoded;
    for (const QByteArray &word : parsed)
        decoded.append(QString::fromUtf8(word));
    EXPECT_EQ(decoded, words) << command.toStdString();
}

TEST(YTDLPJSONBridgeText, RenderJoinsWordsAndMasksProxyCredentials) {
    const struct {
        QStringList arguments;
        const char *expected;
    } cases[] = {
        {{}, "/opt/tarvio/Bin/tarvio_helper"},
        {{QStringLiteral("-J"), QString(), QStringLiteral("--js-runtimes"),
          QStringLiteral("deno:/Users/me/my bin/deno")},
         "/opt/tarvio/Bin/tarvio_helper -J '' --js-runtimes 'deno:/Users/me/my bin/deno'"},
        {{QStringLiteral("--proxy"), QStringLiteral("http://user:s3cret@proxy.local:8080")},
         "/opt/tarvio/Bin/tarvio_helper --proxy 'http://***@proxy.local:8080'"},
        {{QStringLiteral("--proxy=socks5://user:p@ss/w@10.0.0.1:1080")},
         "/opt/tarvio/Bin/tarvio_helper '--proxy=socks5://***@10.0.0.1:1080'"},
        {{QStringLiteral("--proxy"), QStringLiteral("user:pw@proxy.local:3128")},
         "/opt/tarvio/Bin/tarvio_helper --proxy '***@proxy.local:3128'"},
        {{QStringLiteral("--proxy"), QStringLiteral("http://proxy.local:8080"),
          QStringLiteral("http://user:pw@not-a-proxy.example/")},
         "/opt/tarvio/Bin/tarvio_helper --proxy http://proxy.local:8080 "
         "'http://user:pw@not-a-proxy.example/'"},
        {{QStringLiteral("--proxy")}, "/opt/tarvio/Bin/tarvio_helper --proxy"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(renderInvocationCommand(QStringLiteral("/opt/tarvio/Bin/tarvio_helper"), c.arguments),
                  QString::fromUtf8(c.expected))
            << c.expected;
    }
    EXPECT_EQ(renderInvocationCommand(QStringLiteral("/opt/my apps/tarvio_helper"), {}),
              QStringLiteral("'/opt/my apps/tarvio_helper'"));
}

} // namespace
} // namespace tarvio
