/*
 * Rebuilds the sidecar files that let an interrupted fragment download go on. The decision depends
 * just on the stored position and the two flags and touches no disk; carrying it out is a separate
 * step that takes the resulting plan.
 */
#include "manager/planners/download_resume_state_assembler.h"

#include "engines/fragment_resume_record.h"

#include <QFile>

namespace tarvio::DownloadResumeStateAssembler {

std::optional<DownloadFragmentSidecarPlan>
buildFragmentSidecarPlan(const DownloadFragmentResumeState &fragmentState, bool partExists, bool ytdlExists) {
    if (partExists && ytdlExists)
        return std::nullopt;
    DownloadFragmentSidecarPlan plan;
    plan.partPath = fragmentState.outputPath + QStringLiteral(".part");
    plan.ytdlPath = fragmentState.outputPath + QStringLiteral(".ytdl");
    if (!partExists && ytdlExists) {
        if (fragmentState.downloadedBytes <= 0)
            return std::nullopt;
        plan.shouldCreatePartFile = true;
        return plan;
    }
    // With 5000 stored bytes and both files gone, an empty part file is planned next to a record
    // with part size 5000; with 0 bytes the record is written alone and names no size.
    plan.shouldCreatePartFile = !partExists && fragmentState.downloadedBytes > 0;
    FragmentResumeRecord record;
    record.index = fragmentState.fragmentIndex;
    if (fragmentState.downloadedBytes > 0)
        record.partSize = fragmentState.downloadedBytes;
    plan.ytdlData = encodeFragmentResumeRecord(record);
    return plan;
}

void applyFragmentSidecarPlan(const DownloadFragmentSidecarPlan &plan) {
    if (plan.shouldCreatePartFile) {
        // Append keeps bytes that are already there, where WriteOnly alone would truncate; opening
        // is enough to create the file.
        QFile part(plan.partPath);
        (void)part.open(QIODevice::WriteOnly | QIODevice::Append);
    }
    if (plan.ytdlData) {
        QFile ytdl(plan.ytdlPath);
        if (ytdl.open(QIODevice::WriteOnly | QIODevice::Truncate))
            ytdl.write(*plan.ytdlData);
    }
}

} // namespace tarvio::DownloadResumeStateAssembler
