#include "platform/log.h"

#include <QFileInfo>
#include <QStringList>

#include <gtest/gtest.h>

namespace tarvio::platform {
namespace {

TEST(Log, URLsLoseTheirUserInformation) {
    const struct {
        QString text;
        QString shown;
    } cases[] = {
        {QStringLiteral("url=http://user:secret@host/a"), QStringLiteral("url=http://host/a")},
        {QStringLiteral("https://user@host:8080/p?q=1#f"), QStringLiteral("https://host:8080/p?q=1#f")},
        {QStringLiteral("http://user:secret@host"), QStringLiteral("http://host")},
        {QStringLiteral("http://user:secret@[::1]:80/x"), QStringLiteral("http://[::1]:80/x")},
        // The last "@" of the authority ends the user information, whatever the password holds.
        {QStringLiteral("ftp://u:p@ss:w@rd@host/"), QStringLiteral("ftp://host/")},
        {QStringLiteral("socks5h://u:%40%3A@proxy:1080"), QStringLiteral("socks5h://proxy:1080")},
        // Shell-quoted, with a quote inside the password.
        {QStringLiteral("cmd 'https://u:it'\\''s@host/v' --x"), QStringLiteral("cmd 'https://host/v' --x")},
        {QStringLiteral("a http://u:p@one/ b rtmp://v:q@two/live c"), QStringLiteral("a http://one/ b rtmp://two/live c")},
        // An "@" in the path, the query or beyond the URL is not user information.
        {QStringLiteral("http://host/@user?mail=a@b.c"), QStringLiteral("http://host/@user?mail=a@b.c")},
        {QStringLiteral("http://host?to=a@b"), QStringLiteral("http://host?to=a@b")},
        {QStringLiteral("url=http://host error=user@example.com"), QStringLiteral("url=http://host error=user@example.com")},
        {QStringLiteral("{\"u\":\"http://host\",\"m\":\"a@b\"}"), QStringLiteral("{\"u\":\"http://host\",\"m\":\"a@b\"}")},
        {QStringLiteral("mailto:someone@example.com"), QStringLiteral("mailto:someone@example.com")},
        {QStringLiteral("no url here"), QStringLiteral("no url here")},
        {QString(), QString()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(withoutUserInfo(c.text), c.shown) << c.text.toStdString();
}

TEST(Log, EveryLineGoesOutWithoutPasswords) {
    QStringList captured;
    setLogSinkForTesting([&captured](const QString &line) { captured.append(line); });
    logLine(QStringLiteral("[Test] url=https://someone:pa55word@example.com/x next=http://a:b@c/"));
    printLine(QStringLiteral("[Test] proxy http://someone:pa55word@proxy:3128"));
    setLogSinkForTesting({});
    EXPECT_EQ(captured, (QStringList{QStringLiteral("[Test] url=https://example.com/x next=http://c/"),
                                     QStringLiteral("[Test] proxy http://proxy:3128")}));
}

// A machine without a system log socket (a container, a minimal session) keeps the lines on
// standard error instead of dropping them.
TEST(Log, WithoutASystemLogTheLinesGoToStandardError) {
    if (QFileInfo::exists(QStringLiteral("/dev/log")))
        GTEST_SKIP() << "this machine has a system log socket";
    testing::internal::CaptureStderr();
    logLine(QStringLiteral("[Test] kept somewhere"));
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("[Test] kept somewhere"), std::string::npos) << written;
}

} // namespace
} // namespace tarvio::platform
