/*
 * Applies one change to a task in a fixed order: the guard against a second end, the store, the
 * list row, then the notice. A refused change touches none of them.
 */
#include "manager/task/task.h"

#include "manager/state/download_items_model.h"
#include "storage/database_manager.h"

namespace tarvio {

namespace {

bool isEnd(DownloadState state) { return state == DownloadState::failed || state == DownloadState::completed; }

} // namespace

bool Task::transition(const TaskTransition &change) {
    if (change.state) {
        if (isEnd(*change.state)) {
            // After failed, a completed is refused until a state such as downloading clears the
            // flag. A change without a state skips this guard and is written even after the end.
            if (m_ended)
                return false;
            m_ended = true;
        } else {
            m_ended = false;
        }
    }
    if (!m_outlets)
        return true;
    if (DatabaseManager *store = m_outlets->store) {
        if (change.record)
            change.record(*store);
        if (change.stage)
            (void)store->updateTaskStage(m_id, *change.stage);
        if (change.state && change.stateToStore)
            (void)store->updateStatus(m_id, *change.state);
        if (change.failure)
            (void)store->updateFailureReason(m_id, *change.failure);
    }
    const bool stateToRow = change.state && change.stateToRow;
    const bool showsRow = stateToRow || change.failure || change.row;
    if (showsRow && m_itemId && m_outlets->items) {
        const bool shown = m_outlets->items->update(*m_itemId, [&](DownloadItem &item) {
            if (stateToRow)
                item.state = *change.state;
            if (change.failure)
                item.failureReason = *change.failure;
            if (change.row)
                change.row(item);
        });
        // Announced only when the model reports the row as updated.
        if (shown && m_outlets->changed)
            m_outlets->changed();
    }
    if (change.notice && m_outlets->notify)
        m_outlets->notify(change.notice->first, change.notice->second);
    // True means the change was accepted, not that it was stored: the results of the store's
    // updates are dropped.
    return true;
}

} // namespace tarvio
