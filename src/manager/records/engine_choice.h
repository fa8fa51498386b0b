#pragma once

#include "engines/downloader.h"
#include "manager/records/fragment_download_info.h"
#include "sites/dash_mpd_parser.h"
#include "storage/proxy_config.h"

#include <QString>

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
    // The registered engine's id (EngineRegistration::id()).
    QString engine;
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

// One engine's answer for a phase: its plan, or nothing when it declines the phase after
// looking; either way what it read that the task keeps (EngineChoice).
struct EnginePlan {
    std::optional<DownloadExecutionPlan> plan;
    std::optional<FragmentDownloadInfo> liveInfo;
    std::optional<FragmentDownloadInfo> audioLiveInfo;
};

} // namespace tarvio
