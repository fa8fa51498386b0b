/*
 * Turns a command-line engine's error into what the rest of the program sees. unsupportedURL()
 * prepares an address for display when the error is created, description() picks the localized
 * sentence, and toEngineFailure() adds the general failure code while keeping the raw text as
 * detail.
 */
#include "engines/external_download_error.h"

#include "platform/log.h"
#include "storage/localization.h"

#include <QUrl>

namespace tarvio {

ExternalDownloadError ExternalDownloadError::unsupportedURL(const QString &url) {
    // The text reaches the log and the user: a user name and password in the URL stay out.
    const QUrl parsed(url, QUrl::StrictMode);
    // An invalid QUrl prints as an empty text, so input that does not parse, or has no scheme, is
    // stripped as plain text instead. The cut to 120 characters comes after the stripping.
    QString shown = parsed.isValid() && !parsed.scheme().isEmpty() ? parsed.toDisplayString(QUrl::RemoveUserInfo)
                                                                           : platform::withoutUserInfo(url);
    return {Kind::unsupportedURL, shown.left(120)};
}

QString ExternalDownloadError::description() const {
    switch (kind) {
    case Kind::toolNotFound:
        return L(QStringLiteral("engine.toolNotFound")).arg(text);
    // The tool's output goes in last: a "%1" inside it is then not taken for a placeholder.
    case Kind::processFailed:
        return L(QStringLiteral("engine.toolExited")).arg(exitStatus).arg(text);
    case Kind::launchFailed:
        return text;
    case Kind::unsupportedURL:
        return L(QStringLiteral("engine.unsupportedAddress")).arg(text);
    case Kind::invalidOutputPath:
        return L(QStringLiteral("engine.invalidOutputPath")).arg(text);
    case Kind::fileWriteFailed:
        return L(QStringLiteral("engine.outputNotWritable")).arg(text);
    }
    return text;
}

EngineFailure toEngineFailure(const ExternalDownloadError &error) {
    using Kind = ExternalDownloadError::Kind;
    // Also the result for a value outside the enumeration.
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
