#include "engines/retry_outlook.h"

namespace tarvio {
namespace {

RetryOutlook outlookOfStatus(int status) {
    switch (status) {
    // A status the engine did not name is asked again, as any failure used to be.
    case 0:
    case 403:
    case 404:
    case 408:
    case 429:
        return RetryOutlook::again;
    case 410:
        return RetryOutlook::freshAddress;
    default:
        return status >= 500 && status <= 599 ? RetryOutlook::again : RetryOutlook::never;
    }
}

} // namespace

RetryOutlook retryOutlook(const EngineFailure &failure) {
    using Code = EngineFailure::Code;
    switch (failure.code) {
    case Code::httpStatus:
        return outlookOfStatus(failure.httpStatus);
    case Code::network:
    case Code::incomplete:
    case Code::throttled:
    // A playlist, fragment or key may read well the next time (a live stream moves on).
    case Code::badMedia:
    case Code::toolFailed:
    // The daemon is started again for the next attempt.
    case Code::daemon:
    case Code::rpc:
    case Code::torrent:
        return RetryOutlook::again;
    // The bytes on disk belong to another version: only a fresh parse names the new one.
    case Code::sizeChanged:
        return RetryOutlook::freshAddress;
    case Code::redirects:
    case Code::badResponse:
    case Code::fileSystem:
    case Code::invalidInput:
    case Code::toolMissing:
    case Code::daemonPortTaken:
    case Code::unsupportedPlan:
        return RetryOutlook::never;
    }
    return RetryOutlook::again;
}

} // namespace tarvio
