#pragma once

#include "storage/download_item.h"
#include "storage/download_selection.h"
#include "storage/download_task_record.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace tarvio::DownloadItemBuilder {

// The list row of a task from its stored row (`record`, with its id): the name, the address, the
// size and the bytes so far, the badges (format, quality, site, codecs, clients), the title and
// author, and why it failed when `state` is failed. `request` and `resolved` are the row's
// selections, decoded (absent: none or undecodable); a page's client badge comes from the
// resolved stream, else from the stored client id. A direct file's quality reads
// `directQualityLabel` (the interface's text, looked up when absent) under its string-table key,
// so that the row follows the interface language. Pure.
[[nodiscard]] DownloadItem build(const DownloadTaskRecord &record, const std::optional<DownloadSelectionRequest> &request,
                                 const std::optional<DownloadResolvedSelection> &resolved, const QUuid &itemId,
                                 const QDateTime &createdAt, DownloadState state, double progress,
                                 const std::optional<QString> &directQualityLabel = std::nullopt);

} // namespace tarvio::DownloadItemBuilder
