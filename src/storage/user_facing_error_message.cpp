/*
 * Maps error codes to string-table keys and looks up their text, and maps errno values to those
 * codes. A failed file operation goes through fileErrorCode() first and the resulting code then
 * through text(), which calls key().
 */
#include "storage/user_facing_error_message.h"

#include "storage/localization.h"

#include <cerrno>

namespace tarvio::UserFacingErrorMessage {

std::optional<QString> key(UserFacingErrorCode code) {
    // With no default label, compilers can warn about an enumerator that lacks a case. The return
    // after the switch covers values outside the enumeration.
    switch (code) {
    case UserFacingErrorCode::none:
        return std::nullopt;
    case UserFacingErrorCode::loginRequired:
        return QStringLiteral("error.user.loginRequired");
    case UserFacingErrorCode::rateLimited:
        return QStringLiteral("error.user.rateLimited");
    case UserFacingErrorCode::accessDenied:
        return QStringLiteral("error.user.accessDenied");
    case UserFacingErrorCode::network:
        return QStringLiteral("error.user.network");
    case UserFacingErrorCode::unsupported:
        return QStringLiteral("error.user.unsupported");
    case UserFacingErrorCode::postprocess:
        return QStringLiteral("error.user.postprocess");
    case UserFacingErrorCode::fileIO:
        return QStringLiteral("error.user.fileIO");
    }
    return std::nullopt;
}

QString text(UserFacingErrorCode code, const QString &fallbackKey) { return L(key(code).value_or(fallbackKey)); }

UserFacingErrorCode fileErrorCode(int error) {
    switch (error) {
    case EACCES:
        return UserFacingErrorCode::accessDenied;
    // File calls can report these too when the file lies on a network mount.
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNREFUSED:
    case ECONNRESET:
        return UserFacingErrorCode::network;
    // This takes in values such as ENOSPC and ENOENT, and also 0.
    default:
        return UserFacingErrorCode::fileIO;
    }
}

} // namespace tarvio::UserFacingErrorMessage
