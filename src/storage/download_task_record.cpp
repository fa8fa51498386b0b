#include "storage/download_task_record.h"

namespace tarvio {

DownloadState DownloadTaskRecord::downloadState() const { return downloadStateFromStatus(status); }

} // namespace tarvio
