/*
 * Turns prefixed search input into the address of a results page. A caller finds the extractor
 * with findExtractor(), strips the prefix with its extractQuery() and hands the rest to
 * buildSearchURL(). Matching and stripping live in the base class and depend on the derived class
 * only through searchPrefix().
 */
#include "sites/search_extractor.h"

#include <QUrl>

#include <limits>

namespace tarvio {
namespace {

// One query value: everything but the unreserved characters is percent-encoded (UTF-8), so
// the site receives exactly the text that was typed.
QString encodedQueryValue(const QString &query) { return QString::fromLatin1(QUrl::toPercentEncoding(query)); }

// `start` has to end right after the "=" of the query parameter, because the encoded text is
// appended directly. The page number goes in unchecked, so this form always yields a URL.
std::optional<QString> pagedSearchURL(const char *start, const QString &query, qint64 page) {
    return QString::fromLatin1(start) + encodedQueryValue(query) + QStringLiteral("&page=") + QString::number(page);
}

} // namespace

bool SearchExtractor::isSearchQuery(const QString &input) const {
    const QString trimmed = input.trimmed();
    // Tested before the prefix, so a web address is never taken as a search, whatever
    // searchPrefix() returns.
    if (trimmed.startsWith(QLatin1String("http://")) || trimmed.startsWith(QLatin1String("https://")))
        return false;
    return trimmed.startsWith(searchPrefix());
}

QString SearchExtractor::extractQuery(const QString &input) const {
    const QString trimmed = input.trimmed();
    const QString prefix = searchPrefix();
    if (!trimmed.startsWith(prefix))
        return trimmed;
    // "ytsearch: cats " is trimmed to "ytsearch: cats"; dropping the 9 prefix characters leaves "
    // cats", and the second trim gives "cats".
    return trimmed.mid(prefix.size()).trimmed();
}

std::optional<QString> YouTubeSearchExtractor::buildSearchURL(const QString &query, qint64 page) const {
    return pagedSearchURL("https://www.youtube.com/results?search_query=", query, page);
}

std::optional<QString> BilibiliSearchExtractor::buildSearchURL(const QString &query, qint64 page) const {
    return pagedSearchURL("https://search.bilibili.com/all?keyword=", query, page);
}

std::optional<QString> VimeoSearchExtractor::buildSearchURL(const QString &query, qint64 page) const {
    return pagedSearchURL("https://vimeo.com/search?q=", query, page);
}

std::optional<QString> GenericSearchExtractor::buildSearchURL(const QString &query, qint64 page) const {
    // The result offset of the page; a page number whose offset does not fit gives no URL.
    constexpr qint64 kLimit = std::numeric_limits<qint64>::max() / 10;
    // Both bounds keep (page - 1) * 10 inside qint64, whose overflow would be undefined. Page 0
    // passes and gives the offset -10.
    if (page > kLimit || page < 2 - kLimit)
        return std::nullopt;
    // The offset counts results from zero: page 1 gives start=0, page 3 gives start=20.
    return QStringLiteral("https://www.google.com/search?q=") + encodedQueryValue(query) +
           QStringLiteral("&tbm=vid&start=") + QString::number((page - 1) * 10);
}

namespace SearchExtractorRegistry {

const QList<std::shared_ptr<const SearchExtractor>> &extractors() {
    // Built on the first call; C++ makes the initialisation of a local static safe against
    // concurrent first calls.
    static const QList<std::shared_ptr<const SearchExtractor>> list{
        std::make_shared<YouTubeSearchExtractor>(), std::make_shared<BilibiliSearchExtractor>(),
        std::make_shared<VimeoSearchExtractor>(), std::make_shared<GenericSearchExtractor>()};
    return list;
}

std::shared_ptr<const SearchExtractor> findExtractor(const QString &input) {
    // List order decides between extractors that accept the same input; the present four prefixes
    // exclude one another.
    for (const auto &extractor : extractors()) {
        if (extractor->isSearchQuery(input))
            return extractor;
    }
    return nullptr;
}

} // namespace SearchExtractorRegistry
} // namespace tarvio
