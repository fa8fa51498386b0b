#pragma once

#include "manager/records/engine_phase.h"
#include "storage/download_task_record.h"

#include <optional>

namespace tarvio {

// One phase of a task as it goes to an engine: the phase (its stream's part; the settings' part
// is filled in at dispatch), the task's row as read at its start, and the run it belongs to (see
// TaskRun::generation).
struct DispatchRequest {
    EnginePhase phase;
    std::optional<DownloadTaskRecord> record;
    quint64 generation = 0;
};

} // namespace tarvio
