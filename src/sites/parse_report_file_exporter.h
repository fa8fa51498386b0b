#pragma once

#include <QString>

namespace tarvio::ParseReportFileExporter {

// The base name (without extension) proposed for a saved parse report: the site name in lower
// case and the video id, each reduced to letters, marks and digits of any script with every run
// of other characters turned into one "-", empty parts left out, then "parse-report"; all joined
// with "-". An empty site name and id give "parse-report".
[[nodiscard]] QString defaultBaseName(const QString &siteName, const QString &videoId);

} // namespace tarvio::ParseReportFileExporter
