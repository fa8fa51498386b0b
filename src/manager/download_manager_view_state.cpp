// View state: what the parse flow publishes, what the window sets directly (the previews and
// sheet dismissals), and the list's filter.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"

namespace tarvio {
namespace {

// An empty filter accepts every field, even an absent one. Otherwise case is ignored and an absent
// field counts as empty text: "cat" finds "My Cats" but not a missing title.
bool contains(const std::optional<QString> &field, const QString &filter) {
    return filter.isEmpty() || field.value_or(QString()).toLower().contains(filter.toLower());
}

} // namespace

void DownloadManager::setParsing(bool parsing) {
    if (m_isParsing == parsing)
        return;
    m_isParsing = parsing;
    announce(&DownloadManager::isParsingChanged);
}

void DownloadManager::setParseError(std::optional<QString> error) {
    if (m_parseError == error)
        return;
    m_parseError = std::move(error);
    announce(&DownloadManager::parseErrorChanged);
}

void DownloadManager::setParseSteps(QStringList steps) {
    // The whole list is compared, so a step whose text changed is announced even when the number
    // of steps is the same.
    if (m_parseSteps == steps)
        return;
    m_parseSteps = std::move(steps);
    announce(&DownloadManager::parseStepsChanged);
}

// Drops all three previews with a single announcement, or with none when they were already empty.
void DownloadManager::clearPreviews() {
    if (!m_parsedVideoInfo && !m_parsedHTTPFileInfo && !m_parsedCollectionPlan)
        return;
    m_parsedVideoInfo.reset();
    m_parsedHTTPFileInfo.reset();
    m_parsedCollectionPlan.reset();
    announce(&DownloadManager::previewChanged);
}

// Replaces the three previews together, and an empty argument clears its preview. The one
// announcement comes after the last assignment, so a listener doesn't see a new video beside an
// old collection plan.
void DownloadManager::setPreviews(std::optional<ParsedVideoInfo> video, std::optional<DirectHTTPFileMetadata> httpFile,
                                  std::optional<SiteCollectionPlan> collectionPlan) {
    m_parsedVideoInfo = std::move(video);
    m_parsedHTTPFileInfo = std::move(httpFile);
    m_parsedCollectionPlan = std::move(collectionPlan);
    announce(&DownloadManager::previewChanged);
}

// Announces without comparing, because the site or its login address may change while the prompt
// stays visible.
void DownloadManager::setLoginPrompt(bool show, const QString &site, const QString &loginUrl) {
    m_showLoginPrompt = show;
    m_loginSiteName = site;
    m_loginSiteUrl = loginUrl;
    announce(&DownloadManager::loginPromptChanged);
}

void DownloadManager::setCurrentRawInput(const QString &input, const std::optional<QString> &source) {
    m_currentRawInput = input;
    // Without a source the previous one is kept; it is not cleared.
    if (source)
        m_parseUrlSource = *source;
    announce(&DownloadManager::currentRawInputChanged);
}

void DownloadManager::setCollectionImportProgress(const std::optional<SiteCollectionImportProgress> &progress) {
    if (m_collectionImportProgress == progress)
        return;
    m_collectionImportProgress = progress;
    announce(&DownloadManager::collectionImportProgressChanged);
}

void DownloadManager::setParsedVideoInfo(std::optional<ParsedVideoInfo> info) {
    if (!m_parsedVideoInfo && !info)
        return;
    m_parsedVideoInfo = std::move(info);
    announce(&DownloadManager::previewChanged);
}

void DownloadManager::setParsedHTTPFileInfo(std::optional<DirectHTTPFileMetadata> info) {
    // File metadata is compared by value, so unlike the video and the collection plan an equal one
    // is not announced again.
    if (m_parsedHTTPFileInfo == info)
        return;
    m_parsedHTTPFileInfo = std::move(info);
    announce(&DownloadManager::previewChanged);
}

void DownloadManager::setParsedCollectionPlan(std::optional<SiteCollectionPlan> plan) {
    if (!m_parsedCollectionPlan && !plan)
        return;
    m_parsedCollectionPlan = std::move(plan);
    announce(&DownloadManager::previewChanged);
}

// Changes visibility only; the site name and login address stay as setLoginPrompt left them.
void DownloadManager::setShowLoginPrompt(bool show) {
    if (m_showLoginPrompt == show)
        return;
    m_showLoginPrompt = show;
    announce(&DownloadManager::loginPromptChanged);
}

// Returns the items that pass every filter, in list order. A title filter "cat" together with a
// site filter "vid" keeps only items that match both, while filters left empty exclude nothing.
QList<DownloadItem> DownloadManager::filteredItems() const {
    // With no filter active the list is returned whole, without a scan.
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

} // namespace tarvio
