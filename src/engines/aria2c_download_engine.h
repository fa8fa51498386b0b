#pragma once

#include "engines/external_process_engine.h"

#include <QString>
#include <QStringList>

namespace tarvio {

// Downloads one plain HTTP(S) file per task by running aria2c on the command line
// (ExternalDownloader::buildAria2cArgs: several connections, preallocated file); progress is the
// size of the output file. aria2c is looked up through the services' tool locator
// (ExternalDownloader::findDownloader) on every start. The stored progress and the request
// profile of the plan play no part (no cookies are added); a task paused with SIGINT continues
// from aria2c's own control file when it is started again with the same output path.
//
// Only http and https URLs are handed to aria2c (always as its last argument), so no URL can be
// taken for an option; the output path must be absolute.
//
// Threads, events, pause (SIGINT) and cancel (SIGTERM): see ExternalProcessEngine. A missing
// aria2c, a refused URL or output path end the accepted start in a failure event from its work
// item.
class Aria2cDownloadEngine final : public ExternalProcessEngine {
public:
    Aria2cDownloadEngine(const CoreServices &services, DownloadEvents &events);
    ~Aria2cDownloadEngine() override = default;

    // Options placed after the fixed ones, just before the URL (for example to switch off
    // everything that could reach beyond the given server). Call before the first start.
    void setAdditionalOptions(QStringList options) { m_additionalOptions = std::move(options); }

    // Takes only the progressive plan; any other plan is refused with a log line.
    [[nodiscard]] std::expected<void, StartRefused> startDownload(qint64 taskId, const DownloadExecutionPlan &execution,
                                                                  qint64 speedLimit) override;
    // Returns at once; the outcome arrives as events. Refused while the task is running.
    // `speedLimit` in bytes per second, 0 or less for none.
    [[nodiscard]] std::expected<void, StartRefused> startProgressiveDownload(qint64 taskId,
                                                                             const ProgressiveDownloadPlan &plan,
                                                                             qint64 speedLimit);

    // A strict http or https URL with a host and without white space or control characters.
    [[nodiscard]] static bool isAcceptedURL(const QString &url);

private:
    QStringList m_additionalOptions;
};

} // namespace tarvio
