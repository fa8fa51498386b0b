/*
 * Moves engine reports to the main thread, where the runner, the finisher or the torrent intake
 * handles them. connect() stores these targets and a weak guard taken from the runner; each report
 * then copies its data into a closure for post(). The guard is tested when the closure runs, not
 * when it is posted, so parts that go in between are not called.
 */
#include "manager/relay/engine_event_relay.h"

#include "manager/finish/task_finisher.h"
#include "manager/intake/torrent_intake.h"
#include "manager/planners/task_failure_rules.h"
#include "manager/run/task_runner.h"
#include "manager/state/engine_registry.h"
#include "platform/dispatch.h"

namespace tarvio {

void EngineEventRelay::connect(const EngineRegistration &engine, Parts parts) {
    m_engine = &engine;
    m_runner = &parts.runner;
    m_finisher = &parts.finisher;
    m_torrents = &parts.torrents;
    m_alive = parts.runner.alive();
}

void EngineEventRelay::post(std::function<void()> work, std::function<void()> orElse) const {
    // Captures copies of the guard and the closures rather than `this`, so the posted call does
    // not reach into the relay when it runs.
    platform::dispatchMain([alive = m_alive, work = std::move(work), orElse = std::move(orElse)] {
        if (!alive.expired())
            work();
        else if (orElse)
            orElse();
    });
}

void EngineEventRelay::downloadProgress(const DownloadProgress &progress) {
    post([runner = m_runner, engine = m_engine, progress] { runner->handleEngineProgress(*engine, progress); });
}

void EngineEventRelay::downloadRetrying(const DownloadRetry &retry) {
    post([runner = m_runner, retry] { runner->handleEngineRetry(retry); });
}

void EngineEventRelay::downloadCompleted(const DownloadCompletion &completion) {
    // The traits are read right here, before post() gets to test the guard, so a relay not yet
    // connected has to return first. Reports that only copy the pointers can leave that to the
    // guard.
    if (!m_engine)
        return;
    post([finisher = m_finisher, consumesFragments = m_engine->traits().consumesFragmentSources, completion] {
        finisher->handleMainDownloadCompletion(completion.taskId, completion.filePath, completion.sha256,
                                               consumesFragments);
    });
}

void EngineEventRelay::downloadFailed(qint64 taskId, const EngineFailure &failure) {
    if (!m_engine)
        return;
    // The intake is asked only for an engine that carries magnets. Once it takes the failure, the
    // runner must not see it, or the same failure would be handled twice.
    post([runner = m_runner, torrents = m_torrents, magnets = m_engine->traits().carriesMagnets, taskId, failure] {
        // Magnets not stored yet and duplicate info hashes are the magnet flow's to show.
        if (magnets && torrents->handleMagnetFailure(taskId, failure))
            return;
        runner->handleDownloadFailure(taskId, TaskFailureRules::decide(failure));
    });
}

void EngineEventRelay::magnetAdded(qint64 taskId) {
    post([torrents = m_torrents, taskId] { torrents->handleMagnetAdded(taskId); });
}

void EngineEventRelay::magnetMetadataResolved(qint64 taskId, const QList<Aria2cRPCClient::FileInfo> &files,
                                              FileSelection completion) {
    // When the posted call runs, just one of the two closures does: `completion` either goes to
    // the intake or is answered below with nullopt.
    post([torrents = m_torrents, taskId, files, completion] {
        torrents->handleMagnetMetadataResolved(taskId, files, completion);
    },
         [completion] {
             if (completion)
                 completion(std::nullopt);
         });
}

} // namespace tarvio
