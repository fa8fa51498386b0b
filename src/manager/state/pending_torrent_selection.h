#pragma once

#include "storage/torrent_file_info.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

// The file-selection prompt of one new magnet or torrent, the model the torrent file sheet
// binds to. It waits for the file list (isResolving) at most `timeout`; when the list has not
// come by then it sets didTimeout and answers with an empty list, which abandons the download.
// The time-out ends as soon as isResolving becomes false, so it bounds only the wait for the
// list, never the user's choice.
//
// The answer (`completion`) is one of: a non-empty list of aria2's 1-based file indices to
// download; an empty list to abandon the magnet or torrent; nothing to download every file. The
// manager replaces the completion when the file list arrives.
//
// Lives on the main thread; its time-out fires there.
class PendingTorrentSelection final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isResolving READ isResolving WRITE setIsResolving NOTIFY isResolvingChanged)
    Q_PROPERTY(bool didTimeout READ didTimeout NOTIFY didTimeoutChanged)

public:
    using Completion = std::function<void(std::optional<QList<int>> selection)>;
    static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(600);

    // Starts resolving (and the time-out) at once.
    PendingTorrentSelection(qint64 taskId, QString magnetUrl, QList<TorrentFileInfo> files,
                            Completion completion, std::chrono::milliseconds timeout = kDefaultTimeout,
                            QObject *parent = nullptr);

    // The temporary id of the magnet or torrent.
    [[nodiscard]] qint64 taskId() const { return m_taskId; }
    // The URL the user gave; empty when the manager no longer had it.
    [[nodiscard]] QString magnetUrl() const { return m_magnetUrl; }

    // The offered files, in aria2's order; empty while the list is awaited.
    [[nodiscard]] const QList<TorrentFileInfo> &files() const { return m_files; }
    void setFiles(QList<TorrentFileInfo> files);
    [[nodiscard]] bool isResolving() const { return m_isResolving; }
    // False cancels the pending time-out.
    void setIsResolving(bool resolving);
    [[nodiscard]] bool didTimeout() const { return m_didTimeout; }
    [[nodiscard]] const Completion &completion() const { return m_completion; }
    void setCompletion(Completion completion);
    // Calls the current completion with `selection` (what the sheet does once).
    void answer(std::optional<QList<int>> selection);

signals:
    void filesChanged();
    void isResolvingChanged();
    void didTimeoutChanged();

private:
    void startTimeout(std::chrono::milliseconds timeout);

    const qint64 m_taskId;
    const QString m_magnetUrl;
    QList<TorrentFileInfo> m_files;
    bool m_isResolving = true;
    bool m_didTimeout = false;
    Completion m_completion;
    QTimer m_timeoutWork;
};

// The torrent file prompt the window shows: the selection waiting for the user's answer, none
// while the prompt is closed. The torrent intake opens it, hands it the file list and closes it;
// the window follows changed(). Main thread only.
class TorrentSelectionPrompt final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The selection the torrent file sheet shows; null when the prompt is closed.
    [[nodiscard]] PendingTorrentSelection *selection() const { return m_selection.get(); }
    [[nodiscard]] bool isOpen() const { return m_selection != nullptr; }
    // Opens the prompt on `selection`, or closes it with null.
    void setSelection(std::shared_ptr<PendingTorrentSelection> selection);
    // The open selection was given its file list.
    void selectionFilled() { emit changed(); }

signals:
    // Opened, closed, or given its file list.
    void changed();

private:
    std::shared_ptr<PendingTorrentSelection> m_selection;
};

} // namespace tarvio
