#pragma once

#include "engines/downloader.h"
#include "torrent/aria2c_events.h"

#include <functional>
#include <memory>

namespace tarvio {

class DownloadManager;

// Which engine a report came from.
enum class EngineKind { http, fragment, external, aria2 };

// Carries one engine's reports to the manager on the main thread. The engines report on their
// own threads; the relay copies each report and posts its handling to the main thread, where it
// runs only while the manager still exists (the relay holds it weakly through `alive`). For the
// aria2 engine it also relays the magnet events; a file list that arrives when the manager is
// gone is answered with no selection, so the engine does not wait for it.
class EngineEventRelay final : public DownloadEvents, public Aria2cEvents {
public:
    // `alive` points at the manager as long as it lives; the manager resets it first thing in
    // its destructor, on the main thread.
    EngineEventRelay(EngineKind kind, std::weak_ptr<DownloadManager *> alive);

    void downloadProgress(const DownloadProgress &progress) override;
    void downloadCompleted(const DownloadCompletion &completion) override;
    void downloadFailed(qint64 taskId, const EngineFailure &failure) override;

    void magnetAdded(qint64 taskId) override;
    void magnetMetadataResolved(qint64 taskId, const QList<Aria2cRPCClient::FileInfo> &files,
                                FileSelection completion) override;
    void daemonRestarted() override;

private:
    // Runs `work` on the main thread with the manager, unless it is gone by then; `orElse` (if
    // any) runs there instead when it is.
    void post(std::function<void(DownloadManager &)> work, std::function<void()> orElse = {}) const;

    const EngineKind m_kind;
    const std::weak_ptr<DownloadManager *> m_alive;
};

} // namespace tarvio
