#pragma once

#include "engines/downloader.h"
#include "engines/external_download_error.h"
#include "torrent/aria2c_rpc_client.h"

#include <QString>

#include <variant>

namespace tarvio {

// aria2 refused a magnet whose info hash it already holds and nothing could be recovered.
struct MagnetError {
    enum class Kind { duplicateInfoHash };
    Kind kind = Kind::duplicateInfoHash;
    QString text;

    [[nodiscard]] static MagnetError duplicateInfoHash(QString text) { return {Kind::duplicateInfoHash, std::move(text)}; }
    // "duplicateInfoHash: " followed by the text.
    [[nodiscard]] QString description() const { return QStringLiteral("duplicateInfoHash: ") + text; }
    friend bool operator==(const MagnetError &, const MagnetError &) = default;
};

// Every error the aria2 engine gives a task up with.
using Aria2cFailure =
    std::variant<Aria2cRPCClient::RPCError, Aria2cRPCClient::DecodingError, ExternalDownloadError, MagnetError>;

Aria2cFailure toAria2cFailure(const Aria2cRPCClient::Failure &failure);
QString describe(const Aria2cFailure &failure);

// The failure as the engine reports it; `message` is the error's own description:
//   RPCError connectionRefused   daemon     (nothing answered on the RPC port)
//   any other RPCError           rpc
//   DecodingError                rpc
//   ExternalDownloadError        toolMissing
//   MagnetError                  torrent    (only the duplicate info hash carries this code)
EngineFailure toEngineFailure(const Aria2cFailure &failure, QString detail = {});

} // namespace tarvio
