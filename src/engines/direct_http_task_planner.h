#pragma once

#include "sites/direct_http_file_metadata.h"
#include "storage/download_request_profile.h"
#include "storage/download_resume_state.h"

#include <QString>

#include <optional>

namespace tarvio {

// The request profile of a direct file: the final URL, site "direct_http", only the desktop
// browser User-Agent, no site cookies, and single-connection chunking unless the server both
// serves byte ranges and told the size. Pure; never fails.
namespace DirectHTTPDownloadProfileBuilder {
inline constexpr char kSourceSite[] = "direct_http";
[[nodiscard]] DownloadRequestProfile build(const DirectHTTPFileMetadata &metadata);
} // namespace DirectHTTPDownloadProfileBuilder

// What the download manager needs to create a direct-file task.
struct DirectHTTPTaskCreationDraft {
    // base name + "." + extension
    QString fullFileName;
    // the base name
    QString title;
    // 0 when unknown
    qint64 fileSize = 0;
    QString initialUrl;
    DownloadRequestProfile requestProfile;
    // Nothing downloaded yet; the media URL, total and profile set.
    DownloadResumeState resumeState;
    // The metadata's compact JSON.
    std::optional<QString> metadataJson;
    friend bool operator==(const DirectHTTPTaskCreationDraft &, const DirectHTTPTaskCreationDraft &) = default;
};

namespace DirectHTTPTaskCreationPlanner {
// `requestedBaseFileName` is the base name the user typed (blank: the suggested name without
// its extension); an extension typed there stays part of the base, and the metadata's
// extension is appended. The name is sanitised, the extension made safe as well (a stored
// record is not trusted to hold a clean one), and the whole name kept within
// DirectHTTPFileNameResolver::kMaxFileNameBytes plus the extension, so it is always one file
// name inside the download folder. Nothing only when no base name results, which the
// sanitiser does not let happen.
[[nodiscard]] std::optional<DirectHTTPTaskCreationDraft> build(const DirectHTTPFileMetadata &metadata,
                                                               const QString &requestedBaseFileName);
} // namespace DirectHTTPTaskCreationPlanner

} // namespace tarvio
