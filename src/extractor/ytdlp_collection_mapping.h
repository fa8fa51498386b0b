#pragma once

#include "extractor/ytdlp_answer.h"
#include "extractor/ytdlp_bridge_environment.h"
#include "sites/site_extraction_result.h"
#include "sites/site_route.h"
#include "storage/download_parse_policy.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

// A playlist or multi-video document of the extractor, mapped onto a collection descriptor.
namespace tarvio::YTDLPJSONBridge {

// The collection of a "_type" "playlist" or "multi_video" document. Without options: flat
// preview off, import allowed, no limit. Warnings, in order: the localised
// "error.collectionImportDisabledBySitePolicy" when import is off; the localised
// "warning.collectionPreviewTruncated" (with the limit) when a limit above 0 left fewer entries
// than the collection's total ("playlist_count", else "n_entries", else, without flat preview,
// the number of raw entries). The entries' site keys come from `resolveSiteKey` (may be empty:
// none), asked on a few threads at once for a long list. At most kMaxCollectionEntries entries
// are kept; `notShownCount` counts those past that cap and those that cannot be shown (not an
// object, no URL). An entry that leads to the collection's own page (the answer's
// "webpage_url" or `pageUrl`) and carries its media (formats, or a media "url", and no "_type"
// that points elsewhere) keeps its whole answer in `media`: parsing its URL again would give
// the collection. Reads the answer's entries one at a time. Never fails.
NormalizedCollectionDescriptor buildCollectionDescriptor(SiteCollectionKind kind, const QString &siteName,
                                                         const QString &pageUrl,
                                                         const std::optional<SiteRouteMatch> &route,
                                                         const YTDLPAnswer &answer,
                                                         const std::optional<YTDLPBridgeSiteParseOptions> &bridgeOptions,
                                                         const SiteKeyResolver &resolveSiteKey);
// The same of a document held as one object.
NormalizedCollectionDescriptor buildCollectionDescriptor(SiteCollectionKind kind, const QString &siteName,
                                                         const QString &pageUrl,
                                                         const std::optional<SiteRouteMatch> &route,
                                                         const QJsonObject &info,
                                                         const std::optional<YTDLPBridgeSiteParseOptions> &bridgeOptions,
                                                         const SiteKeyResolver &resolveSiteKey);

// The entries of a raw "entries" list (elements of any type; non-objects are skipped). With
// flat preview a nested non-empty "entries" list stands in for its object, and "webpage_url" is
// preferred over "url"; without it "url" comes first. An entry needs a non-empty URL; its site
// key comes from `resolveSiteKey` (none when it is empty). A limit above 0 keeps the first
// `previewLimit` entries; never more than kMaxCollectionEntries are kept.
QList<SiteCollectionEntry> buildCollectionEntries(const QJsonValue &rawEntries, bool preferFlatPreview,
                                                  std::optional<int> previewLimit, const SiteKeyResolver &resolveSiteKey);

} // namespace tarvio::YTDLPJSONBridge
