#pragma once

#include <QString>

namespace tarvio {

// A failure of an engine that drives an external program.
struct ExternalDownloadError {
    enum class Kind { toolNotFound };
    Kind kind = Kind::toolNotFound;
    QString tool;  // toolNotFound: the program's name

    [[nodiscard]] static ExternalDownloadError toolNotFound(QString tool) { return {Kind::toolNotFound, std::move(tool)}; }
    // "未找到外部工具: " followed by the program's name.
    [[nodiscard]] QString description() const { return QStringLiteral("未找到外部工具: ") + tool; }
    friend bool operator==(const ExternalDownloadError &, const ExternalDownloadError &) = default;
};

// An engine was handed a plan it does not serve.
struct DownloaderSelectorError {
    enum class Kind { unsupportedExecutionPlan };
    Kind kind = Kind::unsupportedExecutionPlan;

    [[nodiscard]] static DownloaderSelectorError unsupportedExecutionPlan() { return {}; }
    // "Unsupported executionPlan".
    [[nodiscard]] QString description() const { return QStringLiteral("Unsupported executionPlan"); }
    friend bool operator==(const DownloaderSelectorError &, const DownloaderSelectorError &) = default;
};

} // namespace tarvio
