// Clipboard detection and the list's filter.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "sites/video_site_factory.h"

#include <QRegularExpression>

namespace tarvio {
namespace {

// The same pattern the intake takes the first link of a text with.
std::optional<QString> firstLinkIn(const QString &text) {
    static const QRegularExpression pattern(QStringLiteral(R"(https?://[\w\-._~:/?#\[\]@!$&'()*+,;=%]+)"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = pattern.match(text);
    return match.hasMatch() ? std::optional(match.captured(0)) : std::nullopt;
}

bool contains(const std::optional<QString> &field, const QString &filter) {
    return filter.isEmpty() || field.value_or(QString()).toLower().contains(filter.toLower());
}

} // namespace

void DownloadManager::checkClipboardForVideoUrl() {
    if (!m_settings.enableClipboardDetect)
        return;
    const std::optional<QString> text = m_clipboardReader ? m_clipboardReader() : std::nullopt;
    // The change is consumed here, whatever follows: a link skipped while busy is not taken
    // later unless the clipboard changes again.
    if (!m_clipboardChanges.consumeChange(text))
        return;
    if (m_isParsing || m_showPreviewSheet || m_showLoginPrompt)
        return;
    if (!text || text->isEmpty())
        return;

    const QString trimmed = text->trimmed();
    if (trimmed.toLower().startsWith(QLatin1String("magnet:"))) {
        handleAddUrl(trimmed, QStringLiteral("clipboard"));
        return;
    }
    // Only links a site-specific route claims. The catch-all route takes any http(s) link, and a
    // copied link is no request to fetch anything: an intranet address or a one-time login link
    // must not be probed just because it passed through the clipboard.
    const auto link = firstLinkIn(*text);
    if (!link || !VideoSiteFactory::specificHandler(*link))
        return;
    handleAddUrl(*text, QStringLiteral("clipboard"));
}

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

} // namespace tarvio
