#pragma once

#include "engines/downloader.h"

#include <QString>

namespace tarvio {

// Why a command-line engine (the ffmpeg recorder, the aria2c command-line engine) gave a task
// up; the daemon-backed aria2 engine reports a missing aria2c with it too. Every case describes
// itself with a text of the interface language (string-table key in brackets):
//   toolNotFound       [engine.toolNotFound] with the program's name
//   processFailed      [engine.toolExited] with the status and the tail of the tool's output
//   launchFailed       the system's reason, as the process layer reports it
//   unsupportedURL     [engine.unsupportedAddress] with the URL without user name and password
//   invalidOutputPath  [engine.invalidOutputPath] with the path
//   fileWriteFailed    [engine.outputNotWritable] with the path (the recorded parts could not be
//                      put together)
struct ExternalDownloadError {
    enum class Kind { toolNotFound, processFailed, launchFailed, unsupportedURL, invalidOutputPath, fileWriteFailed };
    Kind kind = Kind::processFailed;
    // The tool's name, the output tail, the launch error, the URL or the path.
    QString text;
    // processFailed: the exit status, or the number of the signal that ended the tool.
    int exitStatus = 0;

    static ExternalDownloadError toolNotFound(QString name) { return {Kind::toolNotFound, std::move(name)}; }
    static ExternalDownloadError processFailed(int status, QString tail) {
        return {Kind::processFailed, std::move(tail), status};
    }
    static ExternalDownloadError launchFailed(QString reason) { return {Kind::launchFailed, std::move(reason)}; }
    static ExternalDownloadError unsupportedURL(const QString &url);
    static ExternalDownloadError invalidOutputPath(QString path) {
        return {Kind::invalidOutputPath, std::move(path)};
    }
    static ExternalDownloadError fileWriteFailed(QString path) { return {Kind::fileWriteFailed, std::move(path)}; }

    [[nodiscard]] QString description() const;
    friend bool operator==(const ExternalDownloadError &, const ExternalDownloadError &) = default;
};

// The engine failure a command-line engine reports for `error`: toolNotFound is toolMissing,
// processFailed and launchFailed are toolFailed, unsupportedURL and invalidOutputPath are
// invalidInput, fileWriteFailed is fileSystem. The message is the error's description(); the detail is its text (the tool's
// name, the output tail, the launch reason, the URL or the path).
[[nodiscard]] EngineFailure toEngineFailure(const ExternalDownloadError &error);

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
