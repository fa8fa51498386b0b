#include "sites/manifest_error.h"

namespace tarvio {

QString ManifestError::description() const {
    switch (kind) {
    case Kind::downloadFailed:
        return QStringLiteral("Manifest 下载失败: ") + detail;
    case Kind::invalidFormat:
        return QStringLiteral("Manifest 格式无效: ") + detail;
    case Kind::unsupported:
        return QStringLiteral("不支持的 Manifest 类型: ") + detail;
    }
    return detail;
}

} // namespace tarvio
