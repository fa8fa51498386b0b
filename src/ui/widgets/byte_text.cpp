/*
 * Turns byte counts and rates into short display text, choosing the unit by fixed thresholds and
 * dividing by powers of 1024.
 */
#include "ui/widgets/byte_text.h"

namespace tarvio::ui::ByteText {

QString bytes(qint64 count) {
    const double x = static_cast<double>(count);
    if (count >= (qint64(1) << 30))
        return QString::asprintf("%.1f GB", x / double(qint64(1) << 30));
    // The unit is chosen before rounding, so 1,048,575 bytes give "1024 KB" rather than "1.0 MB".
    if (count < (qint64(1) << 20))
        return QString::asprintf("%.0f KB", x / 1024.0);
    return QString::asprintf("%.1f MB", x / double(qint64(1) << 20));
}

QString size(qint64 count) {
    if (count <= 0)
        return QStringLiteral("-");
    return bytes(count);
}

QString rate(qint64 bytesPerSecond) {
    if (bytesPerSecond < 1'048'576)
        return QStringLiteral("%1 KB/s").arg(double(bytesPerSecond) / 1024.0, 0, 'f', 0);
    return QStringLiteral("%1 MB/s").arg(double(bytesPerSecond) / 1'048'576.0, 0, 'f', 1);
}

} // namespace tarvio::ui::ByteText
