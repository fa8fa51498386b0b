/*
 * Pins down which user-facing code a failure of the extractor ends up with. Three table-driven
 * tests feed ExtractorFailureCodes its three kinds of input: the text of the error output, an
 * HttpError kind and an HTTP status. Each loop compares the result with the code in its row, and
 * Code::none stands for a failure that fits no class. Since a text can hold words of several
 * classes, the first table also fixes which class wins.
 */
#include "extractor/extractor_failure_codes.h"

#include <gtest/gtest.h>

namespace tarvio {
namespace {

using Code = UserFacingErrorCode;

// The extractor's error output, as it writes it, and the code the failure gets.
TEST(ExtractorFailureCodes, ErrorOutputInClassOrder) {
    // In the URLError rows the page's id is itself "login", "403" or "cookie", words that
    // elsewhere lead to loginRequired or accessDenied, yet the result must be network. "Unable to
    // download webpage" alone does not decide it: with HTTP Error 404 a server did answer, so that
    // row gives none.
    const struct {
        const char *output;
        Code code;
    } cases[] = {
        {"ERROR: [youtube] abc: Sign in to confirm you're not a bot", Code::loginRequired},
        {"HTTP Error 403: Forbidden", Code::accessDenied},
        {"HTTP Error 429: Too Many Requests", Code::rateLimited},
        {"[Errno 13] Permission denied: '/out/a.mp4'", Code::accessDenied},  // before the file class
        {"cannot write cookie file to disk", Code::loginRequired},           // cookie wins
        {"ffmpeg: operation timeout", Code::network},                         // network before ffmpeg
        {"range 14030-20000 failed", Code::accessDenied},                     // 14030 contains 403
        {"the file already exists", Code::fileIO},
        {"ERROR: Unsupported URL: https://x.test/", Code::unsupported},
        {"Subtitle MUX step failed", Code::postprocess},
        {"proxy refused", Code::network},
        // A request that never reached its server, whatever the page's id or address says.
        {"ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno -3] Temporary failure in name "
         "resolution> (caused by URLError(gaierror(-3, 'Temporary failure in name resolution')))",
         Code::network},
        {"ERROR: [generic] login: Unable to download webpage: <urlopen error [Errno -2] Name or service not known> "
         "(caused by TransportError('<urlopen error [Errno -2] Name or service not known>'))",
         Code::network},
        {"ERROR: [generic] 403: Unable to download webpage: <urlopen error [Errno 8] nodename nor servname provided, "
         "or not known>",
         Code::network},
        {"ERROR: [generic] cookie: Unable to download webpage: <urlopen error [Errno 101] Network is unreachable>",
         Code::network},
        {"ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found", Code::none},
        {"需要登录后才能观看", Code::loginRequired},
        {"请求过于频繁", Code::rateLimited},
        {"权限不足", Code::accessDenied},
        {"连接失败", Code::network},
        {"字幕合并出错", Code::postprocess},
        {"磁盘已满", Code::fileIO},
        {"something odd happened", Code::none},
        {" \n\t \r\n", Code::none},
        {"", Code::none},
    };
    // The rows are UTF-8 bytes, so fromUtf8 is needed for the Chinese messages to arrive as
    // characters.
    for (const auto &c : cases)
        EXPECT_EQ(ExtractorFailureCodes::fromErrorOutput(QString::fromUtf8(c.output)), c.code) << c.output;
}

// A page request of the extractor's own: the failure's kind or the answer's status.
TEST(ExtractorFailureCodes, PageRequests) {
    using platform::HttpError;
    // Failures to reach the server or keep the exchange going count as network. Redirect loops,
    // malformed answers and an aborted request get no code.
    const struct {
        HttpError error;
        Code code;
    } failures[] = {
        {HttpError::ResolveFailed, Code::network}, {HttpError::ConnectFailed, Code::network},
        {HttpError::IdleTimeout, Code::network},   {HttpError::TotalTimeout, Code::network},
        {HttpError::TlsFailed, Code::network},     {HttpError::Transport, Code::network},
        {HttpError::TooManyRedirects, Code::none}, {HttpError::BadResponse, Code::none},
        {HttpError::Aborted, Code::none},
    };
    for (const auto &c : failures)
        EXPECT_EQ(ExtractorFailureCodes::fromHttpFailure(c.error), c.code) << platform::describe(c.error).toStdString();
    // A status is compared as a whole number: 4030 gives none here, whereas the text "14030" above
    // does match 403.
    const struct {
        int status;
        Code code;
    } statuses[] = {
        {401, Code::accessDenied}, {403, Code::accessDenied}, {429, Code::rateLimited},
        {404, Code::none},         {500, Code::none},         {4030, Code::none},
    };
    for (const auto &c : statuses)
        EXPECT_EQ(ExtractorFailureCodes::fromHttpStatus(c.status), c.code) << c.status;
}

} // namespace
} // namespace tarvio
