#pragma once

#include "engines/downloader.h"
#include "manager/records/engine_choice.h"
#include "manager/records/engine_phase.h"

#include <expected>
#include <optional>

namespace tarvio {

// How the built-in engines plan a phase. HLS streams get their fragments from the media
// playlist, fetched for the purpose; a DASH stream whose manifest has not been read yet has it
// read. The extractor lists a live playlist or manifest like a finished one: one that says more
// is to come (an HLS media playlist without an end, a DASH manifest of type "dynamic") is
// recorded live, refreshed as often as it asks. Every such read stops at kMaxManifestBytes. A
// playlist or manifest that cannot be fetched leaves the phase to the segments the parse
// stored, or declines it to a plain download of its URL. A live video whose task has its HLS or
// DASH audio apart is recorded together with that audio, read live from its own playlist or the
// same manifest: one after the other, the audio of a live stream would be gone. Stateless; safe
// on any thread.
namespace PhasePlans {

// The phase's stream comes as fragments (an HLS playlist or DASH segments) the fragment engine
// may fetch; a stream without a usable playlist address is a plain resource.
[[nodiscard]] bool isFragmentStream(const EnginePhase &phase);
// True when fragmentPlan() must fetch a playlist or manifest for the phase: it then blocks for
// up to the fetch's time-out and belongs on a worker. Otherwise it reads nothing.
[[nodiscard]] bool fragmentReadsNetwork(const EnginePhase &phase);
// The fragment plan of a fragment stream (isFragmentStream). A playlist or manifest that cannot
// be had (no answer, an error status, an empty or binary body), or a DASH manifest that cannot
// be used, is logged and the phase goes on as the parse listed it (declined to a plain download
// of its URL when it listed no segments). Fails, with the reason, for a playlist or manifest
// larger than kMaxManifestBytes (manifestTooLarge, badMedia), for an HLS playlist the server
// answered 2xx that lists no media (a master playlist or text of another kind) or whose transfer
// failed before its end (network): a plain download of its URL would store that answer as the
// video; and for a live video whose audio cannot be recorded with it (its playlist or manifest
// cannot be had or does not list it), with the reason its playlist or manifest gives when it
// fails as above. A live DASH manifest that the parser refuses (not XML, or more fragments,
// fragment text or time than `source.manifestLimits` allow) fails the phase with the refusal's
// cause (badMedia).
[[nodiscard]] std::expected<EnginePlan, EngineFailure> fragmentPlan(const EnginePhase &phase,
                                                                    const ManifestSource &source);
// A plain download of the phase's URL, resumed from its stored progress record when it reads.
[[nodiscard]] ProgressiveDownloadPlan progressivePlan(const EnginePhase &phase);
// The recording of an rtmp, rtsp or mms address.
[[nodiscard]] ExternalDownloadPlan externalPlan(const EnginePhase &phase);
// A torrent's download into the task's download folder.
[[nodiscard]] MagnetDownloadPlan magnetPlan(const EnginePhase &phase);

} // namespace PhasePlans

} // namespace tarvio
