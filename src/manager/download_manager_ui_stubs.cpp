// The manager operations the window calls whose flows are not built yet. Each keeps to the
// published state the window reads and otherwise only logs, so the window can be used and
// tested now; the flows that own them replace these bodies.
#include "manager/download_manager.h"

#include "platform/log.h"
#include "storage/localization.h"

#include <QRegularExpression>

namespace tarvio {
namespace {

using platform::logLine;

// The first http or https address in a text.
std::optional<QString> firstUrl(const QString &text) {
    // Compiled once. The match ends at the first character outside the set, such as a space or a
    // double quote. Because \w covers only ASCII letters here, Chinese text written directly after
    // an address also ends it.
    static const QRegularExpression pattern(QStringLiteral(R"(https?://[\w\-._~:/?#\[\]@!$&'()*+,;=%]+)"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0);
}

} // namespace

// Publishes the given text as the current raw input, or an error when it holds no address. A
// magnet link is taken whole after trimming; otherwise the first web address is cut out of the
// surrounding text.
void DownloadManager::handleAddUrl(const QString &input, const QString &source) {
    const QString trimmed = input.trimmed();
    std::optional<QString> address;
    if (trimmed.startsWith(QLatin1String("magnet:"), Qt::CaseInsensitive))
        address = trimmed;
    else
        address = firstUrl(input);
    if (!address) {
        // The error is set before the sheet opens, so the sheet has its message when it appears.
        setParseError(L(QStringLiteral("error.noUrl")));
        setShowPreviewSheet(true);
        return;
    }
    m_currentRawInput = *address;
    m_parseUrlSource = source;
    // Announced after both the input and its source are set, so a listener reads a matching pair.
    announce(&DownloadManager::currentRawInputChanged);
    setParseError(std::nullopt);
    logLine(QStringLiteral("[Tarvio] handleAddUrl: %1 (%2): intake not built yet").arg(*address, source));
}

// Offers new clipboard content to handleAddUrl, at most once for each change count. With detection
// switched off the count is not recorded, so the same content can still be picked up after it is
// switched on.
void DownloadManager::checkClipboardForVideoUrl(const std::optional<QString> &clipboardText, quint64 changeCount) {
    if (!m_enableClipboardDetect || m_lastClipboardChangeCount == changeCount)
        return;
    // Recorded before the checks below, so text copied during a parse or under an open sheet is
    // passed over for good and does not surface once the sheet closes.
    m_lastClipboardChangeCount = changeCount;
    if (m_isParsing || m_showPreviewSheet || m_showLoginPrompt)
        return;
    if (!clipboardText || clipboardText->isEmpty())
        return;
    const QString trimmed = clipboardText->trimmed();
    // Text without an address must stop here, since handleAddUrl would answer it by opening the
    // sheet with an error.
    if (trimmed.toLower().startsWith(QLatin1String("magnet:")))
        handleAddUrl(trimmed, QStringLiteral("clipboard"));
    else if (firstUrl(*clipboardText))
        handleAddUrl(*clipboardText, QStringLiteral("clipboard"));
}

// Lowers the parsing flag and, if asked, also empties the previews, error and steps and closes the
// sheet. Nothing is announced for parts that were already clear.
void DownloadManager::cancelCurrentParse(bool clearPreview) {
    if (m_isParsing) {
        m_isParsing = false;
        announce(&DownloadManager::isParsingChanged);
    }
    if (!clearPreview)
        return;
    setParsedVideoInfo(std::nullopt);
    setParsedHTTPFileInfo(std::nullopt);
    setParsedCollectionPlan(std::nullopt);
    setParseError(std::nullopt);
    if (!m_parseSteps.isEmpty()) {
        m_parseSteps.clear();
        announce(&DownloadManager::parseStepsChanged);
    }
    setShowPreviewSheet(false);
}

void DownloadManager::setParseError(std::optional<QString> error) {
    if (m_parseError == error)
        return;
    m_parseError = std::move(error);
    announce(&DownloadManager::parseErrorChanged);
}

void DownloadManager::setParsedVideoInfo(std::optional<ParsedVideoInfo> info) {
    // Only the change from empty to empty is skipped. Two filled values are not compared, so
    // setting a video again is announced each time.
    if (!m_parsedVideoInfo && !info)
        return;
    m_parsedVideoInfo = std::move(info);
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

void DownloadManager::skipLogin() { proceedAfterLogin(); }

void DownloadManager::proceedAfterLogin() {
    setShowLoginPrompt(false);
    logLine(QStringLiteral("[Tarvio] proceedAfterLogin: parse not built yet"));
}

// Stored without an announcement, unlike the prompt's visibility below.
void DownloadManager::setPendingRemovalAction(std::optional<PendingRemovalAction> action) {
    m_pendingRemovalAction = std::move(action);
}

void DownloadManager::setShowDeleteFilesPrompt(bool show) {
    if (m_showDeleteFilesPrompt == show)
        return;
    m_showDeleteFilesPrompt = show;
    announce(&DownloadManager::deleteFilesPromptChanged);
}

void DownloadManager::setCollectionImportProgress(std::optional<SiteCollectionImportProgress> progress) {
    // Progress equal to the present value is dropped, which spares the window a needless update.
    if (m_collectionImportProgress == progress)
        return;
    m_collectionImportProgress = std::move(progress);
    announce(&DownloadManager::collectionImportProgressChanged);
}

void DownloadManager::continueCollectionImportIfNeeded() {
    logLine(QStringLiteral("[Tarvio] continueCollectionImportIfNeeded: not built yet"));
}

void DownloadManager::persistCollectionImportProgress() {
    logLine(QStringLiteral("[Tarvio] persistCollectionImportProgress: not built yet"));
}

} // namespace tarvio
