#include "manager/planners/task_failure_rules.h"

#include "engines/retry_outlook.h"
#include "manager/records/task_failure_reasons.h"

namespace tarvio::TaskFailureRules {
namespace {

using Code = EngineFailure::Code;

enum class Retry { no, yes, withFreshAddress };

// The string-table keys of a failure: the reason of a task that failed, and the short one of a
// transfer that waits to try again.
struct Keys {
    const char *failure = "";
    const char *retry = "retry.other";
};

Keys keysOfStatus(int status) {
    // The engine did not say which: the message tells.
    if (status == 0)
        return {"failure.httpStatus"};
    switch (status) {
    case 401:
    case 403:
        return {"failure.httpDenied", "retry.httpStatus"};
    case 404:
    case 410:
        return {"failure.httpNotFound", "retry.httpStatus"};
    case 429:
        return {"failure.httpBusy", "retry.httpStatus"};
    default:
        if (status >= 500 && status <= 599)
            return {"failure.httpServer", "retry.httpStatus"};
        return {"failure.httpStatus", "retry.httpStatus"};
    }
}

Keys keysOfNetwork(EngineFailure::Network network) {
    using Network = EngineFailure::Network;
    switch (network) {
    case Network::cannotConnect: return {"failure.network.cannotConnect", "retry.network.cannotConnect"};
    case Network::hostNotFound: return {"failure.network.hostNotFound", "retry.network.hostNotFound"};
    case Network::timedOut: return {"failure.network.timedOut", "retry.network.timedOut"};
    case Network::tls: return {"failure.network.tls", "retry.network.tls"};
    case Network::connectionLost: return {"failure.network.connectionLost", "retry.network.connectionLost"};
    case Network::unknown: break;
    }
    return {"failure.network", "retry.network"};
}

// Whether the engine's message is in words not its own (the HTTP library's text, or the
// engine's note of what the server sent) rather than made from the string tables: such a
// message is kept as technical detail only, and the reason says what its code means.
bool foreignMessage(Code code) {
    switch (code) {
    case Code::network:
    case Code::redirects:
    case Code::badResponse:
    case Code::incomplete:
        return true;
    default:
        return false;
    }
}

Keys keysOf(const EngineFailure &failure) {
    switch (failure.code) {
    case Code::network: return keysOfNetwork(failure.network);
    case Code::httpStatus: return keysOfStatus(failure.httpStatus);
    case Code::redirects: return {"failure.redirects"};
    case Code::badResponse: return {"failure.badResponse"};
    case Code::incomplete: return {"failure.incomplete", "retry.incomplete"};
    case Code::throttled: return {"error.throttled", "retry.throttled"};
    case Code::sizeChanged: return {"failure.sizeChanged"};
    case Code::fileSystem: return {"failure.fileSystem"};
    case Code::invalidInput: return {"failure.invalidInput"};
    case Code::badMedia: return {"failure.badMedia", "retry.badMedia"};
    case Code::toolMissing: return {"failure.toolMissing"};
    case Code::toolFailed: return {"failure.toolFailed"};
    case Code::daemon: return {"failure.daemon"};
    case Code::daemonPortTaken: return {"failure.daemonPortTaken"};
    case Code::rpc: return {"failure.rpc"};
    case Code::torrent: return {"failure.torrent"};
    case Code::unsupportedPlan: return {"failure.unsupportedPlan"};
    }
    return {"error.user.downloadGeneric"};
}

Retry retryOf(const EngineFailure &failure) {
    switch (retryOutlook(failure)) {
    case RetryOutlook::never:
        return Retry::no;
    case RetryOutlook::freshAddress:
        return Retry::withFreshAddress;
    case RetryOutlook::again:
        break;
    }
    // The engine has asked a refused or missing address again already: asking it once more is
    // not worth a retry of the task, though a refused one may yield to a fresh address.
    if (failure.code == Code::httpStatus && failure.httpStatus == 403)
        return Retry::withFreshAddress;
    if (failure.code == Code::httpStatus && failure.httpStatus == 404)
        return Retry::no;
    return Retry::yes;
}

TaskFailureReason reasonOf(const EngineFailure &failure, const char *key) {
    const QString name = QString::fromLatin1(key);
    if (failure.code == Code::throttled)
        return {name, {}};
    if (failure.code == Code::httpStatus && failure.httpStatus > 0) {
        const QString status = QString::number(failure.httpStatus);
        return {name, {name == QLatin1String("failure.httpStatus") ? QStringLiteral("HTTP ") + status : status}};
    }
    const QString detail = TaskFailureReasons::detailLine(failure.message);
    if (foreignMessage(failure.code))
        return {name, {}, detail};
    if (detail.isEmpty())
        return {QStringLiteral("error.user.downloadGeneric"), {}};
    return {name, {detail}};
}

} // namespace

FailureDecision decide(const EngineFailure &failure) {
    const Retry retry = retryOf(failure);
    return {retry != Retry::no, retry == Retry::withFreshAddress, reasonOf(failure, keysOf(failure).failure)};
}

TaskFailureReason retryReason(const EngineFailure &failure) {
    const QString key = QString::fromLatin1(keysOf(failure).retry);
    if (key == QLatin1String("retry.httpStatus"))
        return {key, {QString::number(failure.httpStatus)}};
    return {key, {}};
}

} // namespace tarvio::TaskFailureRules
