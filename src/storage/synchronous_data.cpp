/*
 * Runs one HTTP request on the calling thread and turns the client's result into either a response
 * or an error. The plain overload takes the body from the client's result; the bounded one
 * collects it through hooks, so that it can stop a transfer partway. Both treat an error status as
 * a response, and requireSuccess() is the separate step that makes it an error.
 */
#include "storage/synchronous_data.h"

namespace tarvio {

QString SynchronousLoadError::description() const {
    if (!message.isEmpty())
        return message;
    // The status is named only when the transfer itself worked; otherwise the transfer error
    // explains more.
    return transfer == platform::HttpError::None ? QStringLiteral("HTTP %1").arg(status)
                                                 : platform::describe(transfer);
}

SynchronousResult synchronousData(platform::HttpClient &client,
                                  const platform::HttpRequest &request,
                                  const platform::CancellationToken *cancel) {
    platform::HttpResult result = client.perform(request, {}, cancel);
    if (!result.ok()) {
        SynchronousLoadError error;
        error.transfer = result.error;
        error.status = result.status;
        error.message = result.errorText;
        return std::unexpected(std::move(error));
    }
    SynchronousResponse response;
    response.status = result.status;
    response.url = result.effectiveUrl;
    response.headers = std::move(result.headers);
    response.body = std::move(result.body);
    return response;
}

SynchronousResult synchronousData(platform::HttpClient &client, const platform::HttpRequest &request,
                                  qint64 maxBodyBytes, const platform::CancellationToken *cancel,
                                  decltype(platform::HttpHooks::onRedirect) onRedirect) {
    // With neither a limit nor a redirect rule no hooks are needed. A limit of 0 is still a limit
    // and lets only an empty body through.
    if (maxBodyBytes < 0 && !onRedirect)
        return synchronousData(client, request, cancel);
    QByteArray body;
    platform::HttpHooks hooks;
    hooks.onRedirect = std::move(onRedirect);
    const bool bounded = maxBodyBytes >= 0;
    if (bounded) {
        hooks.onResponseHead = [maxBodyBytes](const platform::HttpResponseHead &head) {
            return head.contentLength() <= maxBodyBytes;
        };
    }
    // The head check is not enough, because a server may leave out Content-Length. The size is
    // tested before appending, so the body never passes the limit: with a limit of 10 and 8 bytes
    // held, a chunk of 2 is kept and one of 3 ends the transfer. The body is captured by reference
    // and must outlive perform().
    hooks.onData = [&body, bounded, maxBodyBytes](const char *data, qint64 size) {
        if (bounded && body.size() + size > maxBodyBytes)
            return false;
        body.append(data, size);
        return true;
    };
    platform::HttpResult result = client.perform(request, hooks, cancel);
    if (!result.ok()) {
        SynchronousLoadError error;
        error.transfer = result.error;
        error.status = result.status;
        error.message = result.error == platform::HttpError::Refused || result.error == platform::HttpError::Aborted
                            ? QStringLiteral("response larger than %1 bytes").arg(maxBodyBytes)
                            : result.errorText;
        return std::unexpected(std::move(error));
    }
    SynchronousResponse response;
    response.status = result.status;
    response.url = result.effectiveUrl;
    response.headers = std::move(result.headers);
    response.body = std::move(body);
    return response;
}

SynchronousResult requireSuccess(SynchronousResult result) {
    // The error case is tested first because reading the response of a failed result is undefined.
    if (!result || result->isSuccess())
        return result;
    // The transfer field stays None, so isCancelled() and exceededLimit() are false for a bad
    // status.
    SynchronousLoadError error;
    error.status = result->status;
    error.message = QStringLiteral("HTTP %1 from %2").arg(result->status).arg(result->url.toDisplayString());
    error.body = std::move(result->body);
    return std::unexpected(std::move(error));
}

} // namespace tarvio
