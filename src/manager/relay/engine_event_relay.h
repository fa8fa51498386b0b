#pragma once

#include "engines/downloader.h"
#include "manager/common/alive_guard.h"
#include "torrent/aria2c_events.h"

#include <functional>

namespace tarvio {

class EngineRegistration;
class TaskFinisher;
class TaskRunner;
class TorrentIntake;

// Carries one engine's reports to the parts that act on them, on the main thread: progress,
// retries and failures to the runner (an aria2 failure of the magnet flow to the torrent intake first), a
// finished stream to the finisher, the magnet events to the torrent intake. The engines report
// on their own threads; the relay copies each report and posts its handling to the main thread,
// where it runs only while the parts still live. A file list that arrives once they are gone is
// answered with no selection, so that the engine does not wait for it. Made before the engines
// (which report through it) and the parts (which drive the engines); reports that come before
// the parts are connected are dropped.
class EngineEventRelay final : public DownloadEvents, public Aria2cEvents {
public:
    // Where the reports go; each part outlives the engines that report through the relay.
    struct Parts {
        TaskRunner &runner;
        TaskFinisher &finisher;
        TorrentIntake &torrents;
    };

    EngineEventRelay() = default;

    // Sends the reports of `engine` to `parts` from now on. Called once, on the main thread,
    // before a task starts on the relay's engine; the parts go together, and with the runner the
    // relay stops. The engine outlives every report it makes. (That aria2c came back after it
    // died is no report for the parts: the engine has taken its tasks up again by then.)
    void connect(const EngineRegistration &engine, Parts parts);

    void downloadProgress(const DownloadProgress &progress) override;
    void downloadRetrying(const DownloadRetry &retry) override;
    void downloadCompleted(const DownloadCompletion &completion) override;
    void downloadFailed(qint64 taskId, const EngineFailure &failure) override;

    void magnetAdded(qint64 taskId) override;
    void magnetMetadataResolved(qint64 taskId, const QList<Aria2cRPCClient::FileInfo> &files,
                                FileSelection completion) override;

private:
    // Runs `work` on the main thread unless the parts are gone by then; `orElse` (if any) runs
    // there instead when it is.
    void post(std::function<void()> work, std::function<void()> orElse = {}) const;

    const EngineRegistration *m_engine = nullptr;
    TaskRunner *m_runner = nullptr;
    TaskFinisher *m_finisher = nullptr;
    TorrentIntake *m_torrents = nullptr;
    AliveGuard<TaskRunner>::Weak m_alive;
};

} // namespace tarvio
