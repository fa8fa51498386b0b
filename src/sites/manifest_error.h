#pragma once

#include <QString>

namespace tarvio {

// The error of media-manifest handling (the DASH manifest parser): a kind and a detail text.
struct ManifestError {
    enum class Kind { downloadFailed, invalidFormat, unsupported };

    Kind kind = Kind::invalidFormat;
    QString detail;

    // A fixed prefix per kind followed by the detail: "Manifest 下载失败: ",
    // "Manifest 格式无效: ", "不支持的 Manifest 类型: ".
    [[nodiscard]] QString description() const;

    friend bool operator==(const ManifestError &, const ManifestError &) = default;
};

} // namespace tarvio
