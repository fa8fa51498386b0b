#pragma once

#include "engines/downloader.h"
#include "manager/records/engine_phase.h"
#include "sites/dash_mpd_parser.h"
#include "storage/proxy_config.h"

#include <expected>
#include <memory>
#include <optional>

namespace tarvio {

class CookieManager;

// How a playlist or manifest is fetched: through the user's proxy, with the user's cookies; and
// what reading a DASH manifest may cost (the fragment engine's limits for its live refreshes).
struct ManifestSource {
    ProxyConfig proxy;
    std::shared_ptr<CookieManager> cookies;
    DashMPDParser::ParseLimits manifestLimits;
};

// The engine a phase goes to and the complete plan it is started with.
struct EngineChoice {
    EngineKind engine = EngineKind::http;
    DownloadExecutionPlan plan;
    // A playlist or manifest read at the start of the phase turned out live: the stream's record
    // as it is recorded from now on. The task keeps it, so that a later start (after a pause or a
    // restart) records on as live (a DASH stream from this window, without reading the manifest
    // anew).
    std::optional<FragmentDownloadInfo> liveInfo;
    qint64 speedLimit = 0;
    // The same for the task's audio stream, read (with the video's manifest, or from its own)
    // when the audio is recorded alongside the video (FragmentPlan::alongside).
    std::optional<FragmentDownloadInfo> audioLiveInfo;
};

// Names the engine that serves a phase of a task and builds the plan that engine is started
// with. HLS streams get their fragments from the media playlist, fetched for the purpose; a DASH
// stream whose manifest has not been read yet has it read. The extractor lists a live playlist or
// manifest like a finished one: one that says more is to come (an HLS media playlist without an
// end, a DASH manifest of type "dynamic") is recorded live, refreshed as often as it asks. Every
// such read stops at kMaxManifestBytes. A playlist or manifest that cannot be fetched leaves the
// phase to the segments the parse stored, or to a plain download of its URL (through aria2 when
// the user wants it, it is there and it can use the user's proxy: never around a SOCKS proxy). A live video whose task has its HLS or DASH audio apart is
// recorded together with that audio, read live from its own playlist or the same manifest: one
// after the other, the audio of a live stream would be gone. Torrent tasks go to aria2, rtmp,
// rtsp and mms addresses to the recorder, whatever else they carry. Stateless; safe on any
// thread.
class EngineChooser {
public:
    // True when choose() must fetch a playlist or manifest for the phase: it then blocks for up
    // to the fetch's time-out and belongs on a worker. Otherwise choose() reads nothing and
    // returns at once.
    [[nodiscard]] static bool readsNetwork(const EnginePhase &phase);

    // The engine and its plan for `phase`; `source` is used only when readsNetwork(phase). A
    // playlist or manifest that cannot be had (no answer, an error status, an empty or binary
    // body), or a DASH manifest that cannot be used, is logged and the phase goes on as the parse
    // listed it (a plain download of its URL when it listed no segments). Fails, with the reason,
    // for a playlist or manifest larger than kMaxManifestBytes (manifestTooLarge, badMedia), for
    // an HLS playlist the server answered 2xx that lists no media (a master playlist or text of
    // another kind) or whose transfer failed before its end (network): a plain download of its
    // URL would store that answer as the video; and for a live video whose audio cannot be
    // recorded with it (its playlist or manifest cannot be had or does not list it), with the
    // reason its playlist or manifest gives when it fails as above. A live DASH manifest that
    // the parser refuses (not XML, or more fragments, fragment text or time than
    // `source.manifestLimits` allow) fails the phase with the refusal's cause (badMedia).
    [[nodiscard]] static std::expected<EngineChoice, EngineFailure> choose(const EnginePhase &phase,
                                                                           const ManifestSource &source);
};

} // namespace tarvio
