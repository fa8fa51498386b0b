#pragma once

#include "sites/parsed_video_info.h"
#include "sites/site_route.h"

#include <QHashFunctions>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace tarvio {

// A collection page: a playlist (its entries are pages of their own) or a page that holds
// several media items. Raw texts "playlist" and "multiEntry" (camel case), exact match only;
// the JSON form is the raw text as a single string.
enum class SiteCollectionKind { playlist, multiEntry };

QString rawValue(SiteCollectionKind value);
std::optional<SiteCollectionKind> siteCollectionKindFromRaw(const QString &raw);
std::optional<SiteCollectionKind> siteCollectionKindFromJson(const QJsonValue &json);
inline QJsonValue toJson(SiteCollectionKind value) { return rawValue(value); }

// One entry of a collection.
struct SiteCollectionEntry {
    // The entry's id within the collection.
    QString id;
    std::optional<QString> title;
    // The entry's page URL.
    QString url;
    // The site the entry belongs to, when the producer knows it.
    std::optional<QString> siteKey;
    // The extractor's whole answer for the entry, kept only when the entry carries its media
    // while its page is the collection's own page: parsing that page again would give the
    // collection, not the entry. Empty otherwise.
    QJsonObject media;
    friend bool operator==(const SiteCollectionEntry &, const SiteCollectionEntry &) = default;
};

size_t qHash(const SiteCollectionEntry &entry, size_t seed = 0) noexcept;

// {"id", "url", "title", "siteKey" and "media" only when present}. Decoding fails when "id" or "url" is
// missing or not text, or when "title" or "siteKey" holds something other than text or null.
QJsonObject toJson(const SiteCollectionEntry &entry);
std::optional<SiteCollectionEntry> siteCollectionEntryFromJson(const QJsonObject &json);

// One media page, fully described.
struct NormalizedMediaDescriptor {
    // Site key of the handler that parsed the page.
    QString siteKey;
    // The route match that selected the handler.
    std::optional<SiteRouteMatch> route;
    ParsedVideoInfo parsedVideoInfo;
    friend bool operator==(const NormalizedMediaDescriptor &, const NormalizedMediaDescriptor &) = default;
};

// The most entries one collection keeps; what an answer holds beyond them is counted in
// `notShownCount` instead.
inline constexpr qsizetype kMaxCollectionEntries = 500000;

// A playlist or multi-entry page.
struct NormalizedCollectionDescriptor {
    SiteCollectionKind kind = SiteCollectionKind::playlist;
    QString siteKey;
    std::optional<SiteRouteMatch> route;
    QString pageURL;
    std::optional<QString> title;
    // In the page's order; a producer may cut the list to a preview limit and say so in
    // `warnings`.
    QList<SiteCollectionEntry> entries;
    // Entries of the answer that are not in `entries`: those past kMaxCollectionEntries and those
    // that cannot be shown (not an object, no URL). Entries left out by a preview limit are not
    // counted here; `warnings` names the limit.
    qsizetype notShownCount = 0;
    // The site's policy lets the entries be imported as tasks.
    bool allowsImport = false;
    QStringList warnings;
    friend bool operator==(const NormalizedCollectionDescriptor &, const NormalizedCollectionDescriptor &) = default;
};

// A page that only points to another URL, which must be parsed instead.
struct NormalizedRedirectDescriptor {
    QString siteKey;
    std::optional<SiteRouteMatch> route;
    QString originalURL;
    QString targetURL;
    // The site the target is expected to belong to; absent lets the coordinator route the
    // target afresh.
    std::optional<QString> targetSiteKey;
    friend bool operator==(const NormalizedRedirectDescriptor &, const NormalizedRedirectDescriptor &) = default;
};

// The outcome of one parse: a media page, a collection (playlist or multi-entry page, told
// apart by the descriptor's `kind`) or a redirect. A failed parse is an error value instead;
// there is no empty outcome. Visit the three alternatives, or switch over
// siteExtractionResultKind() where playlists and multi-entry pages differ.
using SiteExtractionResult =
    std::variant<NormalizedMediaDescriptor, NormalizedCollectionDescriptor, NormalizedRedirectDescriptor>;

enum class SiteExtractionResultKind { media, playlist, multiEntry, redirect };

[[nodiscard]] SiteExtractionResultKind siteExtractionResultKind(const SiteExtractionResult &result);

// The payload of one kind of outcome; nothing (null) for any other kind.
[[nodiscard]] const NormalizedMediaDescriptor *mediaDescriptor(const SiteExtractionResult &result);
[[nodiscard]] const NormalizedCollectionDescriptor *collectionDescriptor(const SiteExtractionResult &result);
[[nodiscard]] const NormalizedRedirectDescriptor *redirectDescriptor(const SiteExtractionResult &result);

// The site key of whichever descriptor the outcome carries.
[[nodiscard]] QString siteKeyOf(const SiteExtractionResult &result);

} // namespace tarvio
