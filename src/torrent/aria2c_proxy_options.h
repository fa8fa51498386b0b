#pragma once

#include "platform/http_client.h"
#include "torrent/aria2c_rpc_client.h"

#include <optional>

namespace tarvio {

// The per-download aria2 options that send a plain HTTP(S) download through `proxy`:
// "all-proxy" as "http://host:port" (an IPv6 host in brackets), "all-proxy-user" and
// "all-proxy-passwd" with the proxy's credentials (empty when it has none). Without a proxy
// (nothing, or Kind::None) the same three keys are given empty, so that a download added
// before with a proxy goes direct when changed with them, and the daemon's environment
// (http_proxy, all_proxy) plays no part. Nothing for a proxy aria2 cannot use (SOCKS): such a
// download must go to an engine that can, never around the proxy.
//
// aria2 takes the options in an RPC call, so they never show on a command line; the result may
// hold the password: never log it.
[[nodiscard]] std::optional<Aria2cRPCClient::Options> aria2ProxyOptions(const std::optional<platform::HttpProxy> &proxy);

} // namespace tarvio
