// The state the parse flow publishes, the window's changes to it, and the tasks made from the
// previews it shows.
#include "manager/intake/parse_flow.h"

#include "engines/direct_http_task_planner.h"
#include "manager/intake/task_creator.h"

namespace tarvio {

void ParseFlow::setParsing(bool parsing) {
    // Repeating the current value stays silent. In this and the other setters the field is written
    // before the signal goes out, so a directly connected slot that calls the getter reads the new
    // state.
    if (m_isParsing == parsing)
        return;
    m_isParsing = parsing;
    emit isParsingChanged();
}

void ParseFlow::setParseError(std::optional<ParseNotice> error) {
    if (m_parseError == error)
        return;
    m_parseError = std::move(error);
    emit parseErrorChanged();
}

void ParseFlow::setParseSteps(QStringList steps) {
    if (m_parseSteps == steps)
        return;
    m_parseSteps = std::move(steps);
    emit parseStepsChanged();
}

void ParseFlow::clearPreviews() {
    if (!m_previews.video && !m_previews.httpFile && !m_previews.collectionPlan)
        return;
    m_previews = {};
    emit previewChanged();
}

void ParseFlow::setPreviews(Previews previews) {
    m_previews = std::move(previews);
    emit previewChanged();
}

void ParseFlow::setLoginPrompt(bool show, const QString &site, const QString &loginUrl) {
    m_showLoginPrompt = show;
    m_loginSiteName = site;
    m_loginSiteUrl = loginUrl;
    emit loginPromptChanged();
}

void ParseFlow::setCurrentRawInput(const QString &input, const std::optional<QString> &source) {
    m_currentRawInput = input;
    // Without a source the earlier one stays: after "clipboard", a call with nullopt changes the
    // text only.
    if (source)
        m_parseUrlSource = *source;
    emit currentRawInputChanged();
}

void ParseFlow::setCollectionImportProgress(const std::optional<SiteCollectionImportProgress> &progress) {
    // An import pass publishes the same progress more than once, from the session's callback and
    // again after start() or resume() returns; the comparison lets only the first through.
    if (m_collectionImportProgress == progress)
        return;
    m_collectionImportProgress = progress;
    emit collectionImportProgressChanged();
}

void ParseFlow::setParsedVideoInfo(std::optional<ParsedVideoInfo> info) {
    // Only presence is compared, not content: empty to empty is silent, while replacing one set
    // preview by another is announced even if both are equal.
    if (!m_previews.video && !info)
        return;
    m_previews.video = std::move(info);
    emit previewChanged();
}

void ParseFlow::setParsedHTTPFileInfo(std::optional<DirectHTTPFileMetadata> info) {
    if (m_previews.httpFile == info)
        return;
    m_previews.httpFile = std::move(info);
    emit previewChanged();
}

void ParseFlow::setParsedCollectionPlan(std::optional<SiteCollectionPlan> plan) {
    if (!m_previews.collectionPlan && !plan)
        return;
    m_previews.collectionPlan = std::move(plan);
    emit previewChanged();
}

void ParseFlow::setShowPreviewSheet(bool show) {
    if (m_showPreviewSheet == show)
        return;
    m_showPreviewSheet = show;
    emit showPreviewSheetChanged();
}

void ParseFlow::setShowLoginPrompt(bool show) {
    if (m_showLoginPrompt == show)
        return;
    m_showLoginPrompt = show;
    emit loginPromptChanged();
}

void ParseFlow::showInputError(const QString &message) {
    // The error is set before the sheet opens, so the sheet finds it in place when it shows.
    setParseError(ParseNotice{ParseNotice::Code::inputRefused, {}, {}, message});
    setShowPreviewSheet(true);
}

bool ParseFlow::enqueueDownloadFromRequest(const ParsedVideoInfo &info, const DownloadTaskCreationRequest &request,
                                           const QString &rawInput) {
    if (!m_creator.enqueueDownloadFromRequest(info, request, rawInput))
        return false;
    // The collection import comes through here too. While it enqueues page A, a preview of page B
    // that the user has open must stay; only a matching pageUrl closes it.
    if (m_previews.video && m_previews.video->pageUrl == info.pageUrl)
        setParsedVideoInfo(std::nullopt);
    return true;
}

void ParseFlow::startHTTPFileDownloadFromPreview(const QString &fileName) {
    if (!m_previews.httpFile)
        return;
    // A copy, because closing the sheet below emits a signal whose handlers may clear the preview,
    // and the metadata is still needed for the task.
    const DirectHTTPFileMetadata metadata = *m_previews.httpFile;
    const auto draft = DirectHTTPTaskCreationPlanner::build(metadata, fileName);
    // Checked before the sheet closes, so a name that gives no draft leaves the sheet open for
    // another try.
    if (!draft)
        return;
    setShowPreviewSheet(false);
    if (!m_creator.addHTTPFileTask(metadata, *draft))
        return;
    // Does nothing if the sheet's closing has already emptied the file preview.
    setParsedHTTPFileInfo(std::nullopt);
    setParseError(std::nullopt);
}

} // namespace tarvio
