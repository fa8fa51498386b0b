#pragma once

#include "storage/download_resume_state.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tarvio {

// What to put back beside a fragment download's output before it restarts, so that the fragment
// engine resumes at the stored position: its ".part" file and its ".ytdl" record.
struct DownloadFragmentSidecarPlan {
    QString partPath;
    QString ytdlPath;
    // An empty ".part" is created (the stored position had bytes, the file is gone).
    bool shouldCreatePartFile = false;
    // The ".ytdl" record to write; none keeps the one on disk.
    std::optional<QByteArray> ytdlData;
    friend bool operator==(const DownloadFragmentSidecarPlan &, const DownloadFragmentSidecarPlan &) = default;
};

namespace DownloadResumeStateAssembler {

// The sidecars to restore for a stored fragment position, given which of the two files exist;
// none when both exist, or when only the record exists and the position holds no bytes. The
// record names the stored fragment and the byte length the position vouches for ("part_size"):
// a ".part" that grew past it (a fragment written after the position was stored) is cut back to
// it by the engine instead of being continued with that fragment a second time.
[[nodiscard]] std::optional<DownloadFragmentSidecarPlan>
buildFragmentSidecarPlan(const DownloadFragmentResumeState &fragmentState, bool partExists, bool ytdlExists);

// Creates the plan's files; failures are left to the engine (it starts over).
void applyFragmentSidecarPlan(const DownloadFragmentSidecarPlan &plan);

} // namespace DownloadResumeStateAssembler
} // namespace tarvio
