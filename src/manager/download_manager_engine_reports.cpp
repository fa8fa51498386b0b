// Failures the engines report, on the main thread. Retries and magnet choices build on these
// entry points.
#include "manager/download_manager.h"

#include "platform/log.h"
#include "storage/database_manager.h"

namespace tarvio {

void DownloadManager::resumeSubtitlePostprocessIfNeeded(qint64 taskId, const DownloadTaskRecord &record) {
    (void)taskId;
    (void)record;
}

} // namespace tarvio
