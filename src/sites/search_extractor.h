#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace tarvio {

// A search shortcut: input that starts with a site's prefix ("ytsearch:cats") stands for that
// site's search page for the rest of the input. Implementations are immutable.
class SearchExtractor {
public:
    virtual ~SearchExtractor() = default;

    // The site that serves the search page.
    [[nodiscard]] virtual QString searchSiteKey() const = 0;
    [[nodiscard]] virtual QString searchPrefix() const = 0;
    // The search page `page` (1 = first) for `query`. The query is percent-encoded as one query
    // value, so "&", "+", "=", ";", "#" and the like reach the site as typed. Nothing when the
    // page number cannot be expressed.
    [[nodiscard]] virtual std::optional<QString> buildSearchURL(const QString &query, qint64 page) const = 0;

    // Trimmed of white space at both ends, the input starts with searchPrefix() (case-sensitive)
    // and not with "http://" or "https://".
    [[nodiscard]] virtual bool isSearchQuery(const QString &input) const;
    // The trimmed input without the prefix, trimmed again; input without the prefix is returned
    // trimmed. Only the prefix gives an empty query.
    [[nodiscard]] QString extractQuery(const QString &input) const;
};

// "ytsearch:" -> the video site's results page.
class YouTubeSearchExtractor final : public SearchExtractor {
public:
    QString searchSiteKey() const override { return QStringLiteral("youtube"); }
    QString searchPrefix() const override { return QStringLiteral("ytsearch:"); }
    std::optional<QString> buildSearchURL(const QString &query, qint64 page) const override;
};

// "bilisearch:" -> the search host's "/all" page.
class BilibiliSearchExtractor final : public SearchExtractor {
public:
    QString searchSiteKey() const override { return QStringLiteral("bilibili"); }
    QString searchPrefix() const override { return QStringLiteral("bilisearch:"); }
    std::optional<QString> buildSearchURL(const QString &query, qint64 page) const override;
};

// "vmsearch:" -> the "/search" page.
class VimeoSearchExtractor final : public SearchExtractor {
public:
    QString searchSiteKey() const override { return QStringLiteral("vimeo"); }
    QString searchPrefix() const override { return QStringLiteral("vmsearch:"); }
    std::optional<QString> buildSearchURL(const QString &query, qint64 page) const override;
};

// "gvsearch:" -> a web search restricted to videos, ten results a page; parsed by the
// catch-all site.
class GenericSearchExtractor final : public SearchExtractor {
public:
    QString searchSiteKey() const override { return QStringLiteral("generic"); }
    QString searchPrefix() const override { return QStringLiteral("gvsearch:"); }
    std::optional<QString> buildSearchURL(const QString &query, qint64 page) const override;
};

namespace SearchExtractorRegistry {

// YouTube, Bilibili, Vimeo, generic; built once, shared by all threads.
[[nodiscard]] const QList<std::shared_ptr<const SearchExtractor>> &extractors();
// The first extractor whose isSearchQuery() accepts the input; null when none does.
[[nodiscard]] std::shared_ptr<const SearchExtractor> findExtractor(const QString &input);

} // namespace SearchExtractorRegistry
} // namespace tarvio
