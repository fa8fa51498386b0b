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
    static const QRegularExpression pattern(QStringLiteral(R"(https?://[\w\-._~:/?#\[\]@!$&'()*+,;=%]+)"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0);
}

} // namespace

void DownloadManager::handleAddUrl(const QString &input, const QString &source) {
    const QString trimmed = input.trimmed();
    std::optional<QString> address;
    if (trimmed.startsWith(QLatin1String("magnet:"), Qt::CaseInsensitive))
        address = trimmed;
    else
        address = firstUrl(input);
    if (!address) {
        setParseError(L(QStringLiteral("error.noUrl")));
        setShowPreviewSheet(true);
        return;
    }
    m_currentRawInput = *address;
    m_parseUrlSource = source;
    announce(&DownloadManager::currentRawInputChanged);
    setParseError(std::nullopt);
    logLine(QStringLiteral("[Tarvio] handleAddUrl: %1 (%2): intake not built yet").arg(*address, source));
}

void DownloadManager::checkClipboardForVideoUrl(const std::optional<QString> &clipboardText, quint64 changeCount) {
    if (!m_enableClipboardDetect || m_lastClipboardChangeCount == changeCount)
        return;
    m_lastClipboardChangeCount = changeCount;
    if (m_isParsing || m_showPreviewSheet || m_showLoginPrompt)
        return;
    if (!clipboardText || clipboardText->isEmpty())
        return;
    const QString trimmed = clipboardText->trimmed();
    if (trimmed.toLower().startsWith(QLatin1String("magnet:")))
        handleAddUrl(trimmed, QStringLiteral("clipboard"));
    else if (firstUrl(*clipboardText))
        handleAddUrl(*clipboardText, QStringLiteral("clipboard"));
}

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

void DownloadManager::startItem(const QUuid &id) {
    logLine(QStringLiteral("[Tarvio] startItem %1: not built yet").arg(id.toString()));
}

void DownloadManager::pauseItem(const QUuid &id) {
    logLine(QStringLiteral("[Tarvio] pauseItem %1: not built yet").arg(id.toString()));
}

void DownloadManager::removeItem(const QUuid &id) {
    if (!m_items.item(id))
        return;
    if (m_deleteFilesOnRemove) {
        logLine(QStringLiteral("[Tarvio] removeItem %1: not built yet").arg(id.toString()));
        return;
    }
    setPendingRemovalAction(PendingRemovalAction{id});
    m_deleteFilesPromptTitle = L(QStringLiteral("delete.promptTitle"));
    m_deleteFilesPromptMessage = L(QStringLiteral("delete.promptMessage"));
    m_showDeleteFilesPrompt = true;
    announce(&DownloadManager::deleteFilesPromptChanged);
}

void DownloadManager::startAll() { logLine(QStringLiteral("[Tarvio] startAll: not built yet")); }

void DownloadManager::pauseAll() { logLine(QStringLiteral("[Tarvio] pauseAll: not built yet")); }

void DownloadManager::removeAllItems() {
    if (m_items.items().isEmpty())
        return;
    if (m_deleteFilesOnRemove) {
        logLine(QStringLiteral("[Tarvio] removeAllItems: not built yet"));
        return;
    }
    setPendingRemovalAction(PendingRemovalAction{});
    m_deleteFilesPromptTitle = L(QStringLiteral("delete.promptAllTitle"));
    m_deleteFilesPromptMessage = L(QStringLiteral("delete.promptAllMessage")).arg(m_items.items().size());
    m_showDeleteFilesPrompt = true;
    announce(&DownloadManager::deleteFilesPromptChanged);
}

void DownloadManager::setPendingRemovalAction(std::optional<PendingRemovalAction> action) {
    m_pendingRemovalAction = std::move(action);
}

void DownloadManager::setShowDeleteFilesPrompt(bool show) {
    if (m_showDeleteFilesPrompt == show)
        return;
    m_showDeleteFilesPrompt = show;
    announce(&DownloadManager::deleteFilesPromptChanged);
}

void DownloadManager::confirmPendingRemoval(bool deleteFiles) {
    const auto action = std::exchange(m_pendingRemovalAction, std::nullopt);
    setShowDeleteFilesPrompt(false);
    if (!action)
        return;
    logLine(QStringLiteral("[Tarvio] confirmPendingRemoval %1 deleteFiles=%2: not built yet")
                .arg(action->single ? action->single->toString() : QStringLiteral("all"))
                .arg(deleteFiles));
}

QString DownloadManager::resolvedOutputPath(const DownloadItem &item) const {
    return pathInDownloadFolder(item.fileName);
}

void DownloadManager::showItemInFinder(const DownloadItem &item) {
    logLine(QStringLiteral("[Tarvio] showItemInFinder %1: not built yet").arg(item.fileName));
}

void DownloadManager::openDownloadedFile(const DownloadItem &item) {
    logLine(QStringLiteral("[Tarvio] openDownloadedFile %1: not built yet").arg(item.fileName));
}

void DownloadManager::setCollectionImportProgress(std::optional<SiteCollectionImportProgress> progress) {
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
