#include "extractor/extractor_failure_codes.h"

#include <initializer_list>

namespace tarvio::ExtractorFailureCodes {
namespace {

struct ErrorClass {
    UserFacingErrorCode code;
    std::initializer_list<const char *> keywords;  // lower case, UTF-8
};

// The extractor's own words, and those of the sites it quotes. Tested in this order; the first
// class with a matching keyword wins, so e.g. "permission denied" reads as access denied, not as
// a file error, and anything naming a cookie as login. A request that never reached the server
// comes first: the extractor's line for it also names the page (its id or address may hold
// "login" or "403"), and the page is not what failed.
const ErrorClass kErrorClasses[] = {
    {UserFacingErrorCode::network,
     {"name or service not known", "temporary failure in name resolution", "nodename nor servname",
      "no address associated with hostname", "could not resolve host", "failed to resolve", "getaddrinfo failed",
      "urlopen error", "network is unreachable", "connection refused", "connection reset"}},
    {UserFacingErrorCode::loginRequired,
     {"not a bot", "confirm you're not a bot", "sign in to confirm", "sign in", "login", "logged in", "not logged in",
      "please log in", "use --cookies", "use --cookies-from-browser", "cookie", "sessdata", "bili_jct", "需要登录",
      "请先登录", "请登录", "未登录"}},
    {UserFacingErrorCode::rateLimited, {"429", "too many requests", "rate limit", "ratelimit", "请求频率", "请求过于频繁"}},
    {UserFacingErrorCode::accessDenied,
     {"401", "403", "forbidden", "permission", "unauthorized", "access denied", "拒绝访问", "无权限", "权限"}},
    {UserFacingErrorCode::network,
     {"network", "timed out", "timeout", "offline", "cannot connect", "could not connect", "connection", "dns",
      "proxy", "网络", "无法连接", "连接失败", "代理"}},
    {UserFacingErrorCode::unsupported,
     {"unsupported", "no extractor", "unsupported url", "unsupported site", "不支持", "未支持"}},
    {UserFacingErrorCode::postprocess,
     {"ffmpeg", "post-processing", "post processing", "postprocess", "subtitle", "merge", "mux", "container",
      "后处理", "字幕", "合并", "封装", "容器"}},
    {UserFacingErrorCode::fileIO,
     {"file", "folder", "directory", "permission denied", "no such file", "cannot open", "disk", "move", "rename",
      "write", "read", "文件", "目录", "写入", "读取", "磁盘", "移动", "重命名"}},
};

bool containsAny(const QString &text, std::initializer_list<const char *> keywords) {
    for (const char *keyword : keywords) {
        if (text.contains(QString::fromUtf8(keyword)))
            return true;
    }
    return false;
}

} // namespace

UserFacingErrorCode fromErrorOutput(const QString &errorOutput) {
    const QString text = errorOutput.trimmed().toLower();
    if (text.isEmpty())
        return UserFacingErrorCode::none;
    for (const ErrorClass &errorClass : kErrorClasses) {
        if (containsAny(text, errorClass.keywords))
            return errorClass.code;
    }
    return UserFacingErrorCode::none;
}

UserFacingErrorCode fromHttpFailure(platform::HttpError error) {
    switch (error) {
    case platform::HttpError::IdleTimeout:
    case platform::HttpError::TotalTimeout:
    case platform::HttpError::ConnectFailed:
    case platform::HttpError::ResolveFailed:
    case platform::HttpError::TlsFailed:
    case platform::HttpError::Transport:
        return UserFacingErrorCode::network;
    default:
        return UserFacingErrorCode::none;
    }
}

UserFacingErrorCode fromHttpStatus(int status) {
    switch (status) {
    case 401:
    case 403:
        return UserFacingErrorCode::accessDenied;
    case 429:
        return UserFacingErrorCode::rateLimited;
    default:
        return UserFacingErrorCode::none;
    }
}

} // namespace tarvio::ExtractorFailureCodes
