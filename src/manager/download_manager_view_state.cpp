// View state that the window sets directly: the previews and sheet dismissals.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"

namespace tarvio {

void DownloadManager::setParsedVideoInfo(std::optional<ParsedVideoInfo> info) {
    if (!m_parsedVideoInfo && !info)
        return;
    m_parsedVideoInfo = std::move(info);
    announce(&DownloadManager::previewChanged);
}

void DownloadManager::setParsedHTTPFileInfo(std::optional<DirectHTTPFileMetadata> info) {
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

void DownloadManager::setShowLoginPrompt(bool show) {
    if (m_showLoginPrompt == show)
        return;
    m_showLoginPrompt = show;
    announce(&DownloadManager::loginPromptChanged);
}

} // namespace tarvio
