#pragma once

#include "manager/state/download_items_model.h"
#include "manager/state/download_notification_coordinator.h"
#include "manager/state/manager_settings.h"
#include "manager/records/task_run.h"
#include "storage/core_services.h"

#include <QHash>
#include <QUuid>

#include <functional>

namespace tarvio {

struct DownloadManagerOptions;

// What the parts of the manager that carry tasks share with the manager that owns them: its
// services and start options, the user's settings, the task list, each task's row identity and
// run, and the notices. Every reference outlives the parts it is handed to; main thread only.
struct TaskRunContext {
    const CoreServices &services;
    const DownloadManagerOptions &options;
    const ManagerSettings &settings;
    DownloadItemsModel &items;
    // The row of each task.
    QHash<qint64, QUuid> &taskIds;
    TaskRuns &runs;
    DownloadNotificationCoordinator &notifications;
    // Announces, coalesced, that published state changed.
    std::function<void()> changed;
};

} // namespace tarvio
