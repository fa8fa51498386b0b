#include "engines/download_error.h"

#include "storage/localization.h"

namespace tarvio {

QString DownloadError::description() const {
    switch (kind) {
    case Kind::retryNeeded:
        return text;
    case Kind::httpError:
        return QStringLiteral("HTTP %1").arg(statusCode);
    case Kind::throttled:
        return L(QStringLiteral("error.throttled"));
    case Kind::sizeChanged:
        return QStringLiteral("服务端文件大小已变化: 预期 %1 字节, 实际 %2 字节").arg(expectedSize).arg(actualSize);
    }
    return text;
}

QString describe(const DownloadFailure &failure) {
    return std::visit([](const auto &error) { return error.description(); }, failure);
}

} // namespace tarvio
