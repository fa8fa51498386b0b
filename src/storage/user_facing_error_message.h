#pragma once

#include <QString>

#include <optional>

namespace tarvio {

// The kind of trouble a failure from outside (the extractor, a site, the file system) is told to
// the user as. It is chosen once, where the failure is read (the extractor reads its program's
// answer, a file write its error number); the words are picked when the failure is shown.
enum class UserFacingErrorCode {
    none,  // nothing more is known: the caller's own text for a failure of its kind
    loginRequired,
    rateLimited,
    accessDenied,
    network,
    unsupported,
    postprocess,
    fileIO,
};

namespace UserFacingErrorMessage {

// The string-table key of the code ("error.user.loginRequired" ...); nothing for `none`.
[[nodiscard]] std::optional<QString> key(UserFacingErrorCode code);

// The localised text of the code, or of `fallbackKey` for `none`.
[[nodiscard]] QString text(UserFacingErrorCode code, const QString &fallbackKey);

// The code of a failed file operation by its error number (errno): no permission is access
// denied, a host that does not answer (a network folder) a network failure, anything else a
// file failure.
[[nodiscard]] UserFacingErrorCode fileErrorCode(int error);

} // namespace UserFacingErrorMessage
} // namespace tarvio
