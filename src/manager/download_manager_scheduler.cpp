// The download queue: how many waiting tasks start, and which; the task runner starts each.
#include "manager/download_manager.h"

#include "manager/state/download_manager_options.h"
#include "platform/log.h"

#include <algorithm>

namespace tarvio {

using platform::logLine;

void DownloadManager::scheduleDownloads() {
    const auto &list = items();
    const qsizetype active = std::count_if(list.cbegin(), list.cend(), [&](const DownloadItem &item) {
        return item.state == DownloadState::downloading && !(item.dbId && m_runs.isPostprocessActive(*item.dbId));
    });
    const qsizetype waiting = std::count_if(list.cbegin(), list.cend(),
                                            [](const DownloadItem &item) { return item.state == DownloadState::waiting; });
    const qsizetype freeSlots = qsizetype(m_options->maxRunningDownloads) - active;
    logLine(QStringLiteral("[Tarvio] scheduleDownloads: active=%1 waiting=%2 freeSlots=%3").arg(active).arg(waiting).arg(freeSlots));
    if (freeSlots < 1)
        return;
    // Chosen before the first start: starts made in the loop do not change the choice.
    QList<DownloadItem> chosen;
    for (const DownloadItem &item : list) {
        if (chosen.size() >= freeSlots)
            break;
        if (item.state == DownloadState::waiting)
            chosen.append(item);
    }
    for (const DownloadItem &item : chosen) {
        // A start may end at once (a refused plan) and hand its slot on; skip what is no
        // longer waiting by then.
        const DownloadItem *current = m_items.item(item.id);
        if (current && current->state == DownloadState::waiting)
            startItemDownload(item);
    }
}

} // namespace tarvio
