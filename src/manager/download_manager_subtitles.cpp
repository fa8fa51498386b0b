// A task's subtitle track and the stored progress of its subtitle work.
#include "manager/download_manager.h"

#include "storage/json_object_reader.h"

namespace tarvio {

void DownloadManager::persistSubtitleTrack(qint64 taskId, const std::optional<SubtitleTrack> &track) {
    if (!track) {
        m_subtitleInfoMap.erase(taskId);
        (void)m_services.taskStore->updateSubtitleJson(taskId, std::nullopt);
        return;
    }
    m_subtitleInfoMap[taskId] = *track;
    (void)m_services.taskStore->updateSubtitleJson(taskId, compactJsonText(toJson(*track)));
}

void DownloadManager::persistPostprocessState(qint64 taskId, const DownloadPostprocessState &state) {
    (void)m_services.taskStore->updatePostprocessStateJson(taskId, toJsonText(state));
}

} // namespace tarvio
