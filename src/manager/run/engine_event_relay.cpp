/*
 * Wraps the arguments of each engine callback in a closure and hands it to post(), the one place
 * that switches threads and looks for the manager. Progress, completion and failure take the
 * engine kind along, while the magnet events and the daemon restart go without it. Only the file
 * list passes a fallback to post(); other reports are dropped once the manager is gone.
 */
#include "manager/run/engine_event_relay.h"

#include "manager/download_manager.h"
#include "platform/dispatch.h"

namespace tarvio {

EngineEventRelay::EngineEventRelay(EngineKind kind, std::weak_ptr<DownloadManager *> alive)
    : m_kind(kind), m_alive(std::move(alive)) {}

void EngineEventRelay::post(std::function<void(DownloadManager &)> work, std::function<void()> orElse) const {
    // Captures a copy of the weak pointer instead of `this`, so queued work does not depend on the
    // relay's lifetime.
    platform::dispatchMain([alive = m_alive, work = std::move(work), orElse = std::move(orElse)] {
        // Checked here, on the thread where the manager resets the pointer, so it cannot vanish
        // between the check and the work.
        if (const auto manager = alive.lock())
            work(**manager);
        else if (orElse)
            orElse();
    });
}

void EngineEventRelay::downloadProgress(const DownloadProgress &progress) {
    post([kind = m_kind, progress](DownloadManager &manager) { manager.handleEngineProgress(kind, progress); });
}

void EngineEventRelay::downloadCompleted(const DownloadCompletion &completion) {
    post([kind = m_kind, completion](DownloadManager &manager) {
        manager.handleMainDownloadCompletion(completion.taskId, completion.filePath, completion.sha256,
                                             kind == EngineKind::fragment);
    });
}

void EngineEventRelay::downloadFailed(qint64 taskId, const EngineFailure &failure) {
    post([kind = m_kind, taskId, failure](DownloadManager &manager) {
        manager.handleEngineFailure(kind, taskId, failure);
    });
}

void EngineEventRelay::magnetAdded(qint64 taskId) {
    post([taskId](DownloadManager &manager) { manager.handleMagnetAdded(taskId); });
}

void EngineEventRelay::magnetMetadataResolved(qint64 taskId, const QList<Aria2cRPCClient::FileInfo> &files,
                                              FileSelection completion) {
    // Both closures hold the completion, but post() runs just one of them.
    post([taskId, files, completion](DownloadManager &manager) {
        manager.handleMagnetMetadataResolved(taskId, files, completion);
    },
         [completion] {
             if (completion)
                 completion(std::nullopt);
         });
}

void EngineEventRelay::daemonRestarted() {
    post([](DownloadManager &manager) { emit manager.aria2cDaemonRestarted(); });
}

} // namespace tarvio
