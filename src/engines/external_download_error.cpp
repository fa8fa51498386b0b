#include "engines/external_download_error.h"

#include "platform/log.h"

#include <QUrl>

namespace tarvio {

ExternalDownloadError ExternalDownloadError::unsupportedURL(const QString &url) {
    // The text reaches the log and the user: a user name and password in the URL stay out.
    const QUrl parsed(url, QUrl::StrictMode);
    QString shown = parsed.isValid() && !parsed.scheme().isEmpty() ? parsed.toDisplayString(QUrl::RemoveUserInfo)
                                                                           : platform::withoutUserInfo(url);
    return {Kind::unsupportedURL, shown.left(120)};
}

QString ExternalDownloadError::description() const {
    switch (kind) {
    case Kind::toolNotFound:
        return QStringLiteral("未找到外部工具: ") + text;
    case Kind::processFailed:
        return QStringLiteral("外部下载失败 (exit=%1): ").arg(exitStatus) + text;
    case Kind::launchFailed:
        return text;
    case Kind::unsupportedURL:
        return QStringLiteral("不支持的外部下载地址: ") + text;
    case Kind::invalidOutputPath:
        return QStringLiteral("外部下载输出路径无效: ") + text;
    case Kind::fileWriteFailed:
        return QStringLiteral("外部下载文件无法写入: ") + text;
    }
    return text;
}

EngineFailure toEngineFailure(const ExternalDownloadError &error) {
    using Kind = ExternalDownloadError::Kind;
    EngineFailure::Code code = EngineFailure::Code::toolFailed;
    switch (error.kind) {
    case Kind::toolNotFound:
        code = EngineFailure::Code::toolMissing;
        break;
    case Kind::processFailed:
    case Kind::launchFailed:
        code = EngineFailure::Code::toolFailed;
        break;
    case Kind::unsupportedURL:
    case Kind::invalidOutputPath:
        code = EngineFailure::Code::invalidInput;
        break;
    case Kind::fileWriteFailed:
        code = EngineFailure::Code::fileSystem;
        break;
    }
    return {code, error.description(), error.text};
}

} // namespace tarvio
