// The list's filter.
#include "manager/download_manager.h"

#include "manager/operations/task_operations.h"

namespace tarvio {
namespace {

// Case-insensitive substring test. An empty filter accepts everything, even a missing field; a
// missing field fails any other filter. "Ann" finds "Joanna".
bool contains(const std::optional<QString> &field, const QString &filter) {
    return filter.isEmpty() || field.value_or(QString()).toLower().contains(filter.toLower());
}

} // namespace

// An entry must pass all five filters, and the list order is kept.
QList<DownloadItem> DownloadManager::filteredItems() const {
    if (!m_searchFilters.isActive())
        return items();
    QList<DownloadItem> result;
    for (const DownloadItem &item : items()) {
        if (contains(item.url, m_searchFilters.url) && contains(item.title, m_searchFilters.title) &&
            contains(item.fileName, m_searchFilters.fileName) && contains(item.author, m_searchFilters.author) &&
            contains(item.siteName, m_searchFilters.site))
            result.append(item);
    }
    return result;
}

// Removes only what the filter currently shows. The ids are collected first, so nothing is removed
// while the list is being walked.
void DownloadManager::removeAllItems() {
    QList<QUuid> shown;
    for (const DownloadItem &item : filteredItems())
        shown.append(item.id);
    m_operations->removeAllItems(shown);
}

} // namespace tarvio
