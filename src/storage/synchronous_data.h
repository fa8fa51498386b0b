#pragma once

#include "platform/http_client.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <expected>

namespace tarvio {

namespace platform {
class CancellationToken;
}

// The whole answer to one blocking request: the final status (after redirects), its headers,
// its body and the URL that answered.
struct SynchronousResponse {
    int status = 0;
    QUrl url;
    platform::HttpHeaders headers;
    QByteArray body;
    [[nodiscard]] bool isSuccess() const { return status >= 200 && status < 300; }
    friend bool operator==(const SynchronousResponse &, const SynchronousResponse &) = default;
};

// Why a blocking request gave no usable answer: the transfer failed (`transfer` tells how; a
// cancelled request is `Cancelled`), or, from requireSuccess(), the server answered with a
// status outside 2xx (`transfer` None, `status` set, `body` the server's error page).
struct SynchronousLoadError {
    platform::HttpError transfer = platform::HttpError::None;
    int status = 0;
    QString message;
    QByteArray body;
    [[nodiscard]] bool isCancelled() const { return transfer == platform::HttpError::Cancelled; }
    // The answer was larger than the bounded synchronousData() allows: refused at its head or
    // cut off at the limit.
    [[nodiscard]] bool exceededLimit() const {
        return transfer == platform::HttpError::Refused || transfer == platform::HttpError::Aborted;
    }
    [[nodiscard]] QString description() const;
    friend bool operator==(const SynchronousLoadError &, const SynchronousLoadError &) = default;
};

using SynchronousResult = std::expected<SynchronousResponse, SynchronousLoadError>;

// Runs `request` on the calling thread with `client` and returns the answer whatever its
// status: an error page comes back as a response with that status, so callers that keep the
// body as content must check it (see requireSuccess). Fails only when the transfer fails.
// The caller applies the proxy settings (ProxyConfig::apply) and the timeouts to `request`.
// Cancelling `cancel` (from any thread) ends the request promptly with transfer Cancelled.
[[nodiscard]] SynchronousResult synchronousData(platform::HttpClient &client,
                                                const platform::HttpRequest &request,
                                                const platform::CancellationToken *cancel = nullptr);

// The same, for answers from outside whose size must stay bounded: a response whose
// Content-Length exceeds `maxBodyBytes` is refused at its head (transfer Refused), and a body
// that grows past it ends the transfer (transfer Aborted); either way the error's message names
// the limit and nothing of the body is kept. `maxBodyBytes` < 0: no limit. `onRedirect`, when
// given, rebuilds each redirect as platform::HttpHooks::onRedirect says (without it the client's
// own rule applies).
[[nodiscard]] SynchronousResult synchronousData(platform::HttpClient &client,
                                                const platform::HttpRequest &request, qint64 maxBodyBytes,
                                                const platform::CancellationToken *cancel = nullptr,
                                                decltype(platform::HttpHooks::onRedirect) onRedirect = {});

// Passes a 2xx response on and turns any other status into an error; errors pass unchanged.
[[nodiscard]] SynchronousResult requireSuccess(SynchronousResult result);

} // namespace tarvio
