/*
 * Widens the RPC client's failures into the engine's failure variant, and turns that variant into
 * text or a coded EngineFailure.
 */
#include "torrent/aria2c_failure.h"

namespace tarvio {

Aria2cFailure toAria2cFailure(const Aria2cRPCClient::Failure &failure) {
    return std::visit([](const auto &error) -> Aria2cFailure { return error; }, failure);
}

QString describe(const Aria2cFailure &failure) {
    // Each alternative must offer description() with the same return type, or the visit does not
    // compile.
    return std::visit([](const auto &error) { return error.description(); }, failure);
}

EngineFailure toEngineFailure(const Aria2cFailure &failure, QString detail) {
    using Code = EngineFailure::Code;
    // A DecodingError matches no branch below and keeps this value.
    Code code = Code::rpc;
    if (const auto *rpc = std::get_if<Aria2cRPCClient::RPCError>(&failure)) {
        if (rpc->kind == Aria2cRPCClient::RPCError::Kind::connectionRefused)
            code = Code::daemon;
    } else if (std::holds_alternative<ExternalDownloadError>(failure)) {
        code = Code::toolMissing;
    } else if (std::holds_alternative<MagnetError>(failure)) {
        code = Code::torrent;
    }
    return {code, describe(failure), std::move(detail)};
}

} // namespace tarvio
