#include "manager/planners/task_failure_rules.h"

#include "manager/records/task_failure_reasons.h"

namespace tarvio::TaskFailureRules {
namespace {

using Code = EngineFailure::Code;

enum class Retry { no, yes, withFreshAddress };

struct Rule {
    Retry retry = Retry::no;
    const char *key = "";
};

// An answer of the server: whether asking again may help, and how the user is told.
Rule ruleOfStatus(int status) {
    switch (status) {
    case 0:
        // The engine did not say which: asked again, as any failure used to be.
        return {Retry::yes, "failure.httpStatus"};
    case 403:
        return {Retry::withFreshAddress, "failure.httpDenied"};
    case 401:
        return {Retry::no, "failure.httpDenied"};
    case 410:
        return {Retry::withFreshAddress, "failure.httpNotFound"};
    case 404:
        return {Retry::no, "failure.httpNotFound"};
    case 408:
        return {Retry::yes, "failure.httpStatus"};
    case 429:
        return {Retry::yes, "failure.httpBusy"};
    default:
        if (status >= 500 && status <= 599)
            return {Retry::yes, "failure.httpServer"};
        return {Retry::no, "failure.httpStatus"};
    }
}

Rule ruleOf(const EngineFailure &failure) {
    switch (failure.code) {
    case Code::network: return {Retry::yes, "failure.network"};
    case Code::httpStatus: return ruleOfStatus(failure.httpStatus);
    case Code::incomplete: return {Retry::yes, "failure.incomplete"};
    case Code::throttled: return {Retry::yes, "error.throttled"};
    // The bytes on disk belong to another version: only a fresh parse names the new one.
    case Code::sizeChanged: return {Retry::withFreshAddress, "failure.sizeChanged"};
    case Code::fileSystem: return {Retry::no, "failure.fileSystem"};
    case Code::invalidInput: return {Retry::no, "failure.invalidInput"};
    // A playlist, fragment or key may read well the next time (a live stream moves on).
    case Code::badMedia: return {Retry::yes, "failure.badMedia"};
    case Code::toolMissing: return {Retry::no, "failure.toolMissing"};
    case Code::toolFailed: return {Retry::yes, "failure.toolFailed"};
    // The daemon is started again for the next attempt.
    case Code::daemon: return {Retry::yes, "failure.daemon"};
    case Code::daemonPortTaken: return {Retry::no, "failure.daemonPortTaken"};
    case Code::rpc: return {Retry::yes, "failure.rpc"};
    case Code::torrent: return {Retry::yes, "failure.torrent"};
    case Code::unsupportedPlan: return {Retry::no, "failure.unsupportedPlan"};
    }
    return {Retry::yes, "error.user.downloadGeneric"};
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
    if (detail.isEmpty())
        return {QStringLiteral("error.user.downloadGeneric"), {}};
    return {name, {detail}};
}

} // namespace

FailureDecision decide(const EngineFailure &failure) {
    const Rule rule = ruleOf(failure);
    return {rule.retry != Retry::no, rule.retry == Retry::withFreshAddress, reasonOf(failure, rule.key)};
}

} // namespace tarvio::TaskFailureRules
