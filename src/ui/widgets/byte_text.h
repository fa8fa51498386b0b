#pragma once

#include <QString>
#include <QtGlobal>

namespace tarvio::ui {

// Byte counts and rates as the window shows them, in binary units with the same unit names in
// every interface language: the task rows, the detail view and the sheets count alike.
namespace ByteText {

// "%.0f KB" below 1 MiB (also 0 and negative counts), "%.1f MB" below 1 GiB, else "%.1f GB".
[[nodiscard]] QString bytes(qint64 count);
// A task's size: "-" for 0 or less (not known), else as bytes().
[[nodiscard]] QString size(qint64 count);
// A transfer's rate: "%.0f KB/s" below 1 MiB/s (also 0), else "%.1f MB/s".
[[nodiscard]] QString rate(qint64 bytesPerSecond);

} // namespace ByteText
} // namespace tarvio::ui
