/*
 * Carries one prompt from the wait for its file list to its answer, and holds the prompt being
 * shown. Construction starts a single-shot timer, which the end of resolving stops. If it fires
 * first, it answers through whichever completion is set at that moment. Fields are stored before
 * their signals go out, so listeners read the new values.
 */
#include "manager/state/pending_torrent_selection.h"

namespace tarvio {

PendingTorrentSelection::PendingTorrentSelection(qint64 taskId, QString magnetUrl,
                                                 QList<TorrentFileInfo> files, Completion completion,
                                                 std::chrono::milliseconds timeout, QObject *parent)
    : QObject(parent), m_taskId(taskId), m_magnetUrl(std::move(magnetUrl)), m_files(std::move(files)),
      m_completion(std::move(completion)) {
    startTimeout(timeout);
}

void PendingTorrentSelection::startTimeout(std::chrono::milliseconds timeout) {
    m_timeoutWork.setSingleShot(true);
    m_timeoutWork.setInterval(timeout);
    connect(&m_timeoutWork, &QTimer::timeout, this, [this] {
        if (!m_isResolving)
            return;
        m_didTimeout = true;
        emit didTimeoutChanged();
        answer(QList<int>{});
    });
    m_timeoutWork.start();
}

void PendingTorrentSelection::setFiles(QList<TorrentFileInfo> files) {
    m_files = std::move(files);
    emit filesChanged();
}

void PendingTorrentSelection::setIsResolving(bool resolving) {
    // Stopped even when the flag does not change. Setting true again does not restart the timer.
    if (!resolving)
        m_timeoutWork.stop();
    if (m_isResolving == resolving)
        return;
    m_isResolving = resolving;
    emit isResolvingChanged();
}

void PendingTorrentSelection::setCompletion(Completion completion) { m_completion = std::move(completion); }

void PendingTorrentSelection::answer(std::optional<QList<int>> selection) {
    // A copy: the completion may replace or drop this prompt while it runs.
    const Completion completion = m_completion;
    if (completion)
        completion(std::move(selection));
}

void TorrentSelectionPrompt::setSelection(std::shared_ptr<PendingTorrentSelection> selection) {
    // This gives up the share in the former selection, so a raw pointer kept from selection() may
    // dangle before changed() is heard.
    m_selection = std::move(selection);
    emit changed();
}

} // namespace tarvio
