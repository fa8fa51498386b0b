#include "extractor/ytdlp_collection_mapping.h"

#include "extractor/extractor_value_rules.h"
#include "storage/localization.h"

#include <QJsonArray>

namespace tarvio::YTDLPJSONBridge {
namespace {

QJsonValue member(const QJsonObject &object, const char *name) { return object.value(QLatin1String(name)); }

std::optional<QString> text(const QJsonObject &object, const char *name) { return stringValue(member(object, name)); }

// The first of the two members that is present, even when it is empty.
std::optional<QString> firstPresent(const QJsonObject &object, const char *first, const char *second) {
    if (auto value = text(object, first))
        return value;
    return text(object, second);
}

void appendEntries(const QJsonArray &elements, bool flat, const SiteKeyResolver &resolveSiteKey,
                   QList<SiteCollectionEntry> &out) {
    for (const QJsonValue &element : elements) {
        if (!element.isObject())
            continue;
        const QJsonObject object = element.toObject();
        if (flat) {
            const QJsonValue nested = member(object, "entries");
            if (nested.isArray() && !nested.toArray().isEmpty()) {
                QList<SiteCollectionEntry> nestedEntries;
                appendEntries(nested.toArray(), flat, resolveSiteKey, nestedEntries);
                if (!nestedEntries.isEmpty()) {
                    out += nestedEntries;
                    continue;
                }
            }
        }
        const std::optional<QString> url =
            flat ? firstPresent(object, "webpage_url", "url") : firstPresent(object, "url", "webpage_url");
        if (!url || url->isEmpty())
            continue;
        SiteCollectionEntry entry;
        entry.id = text(object, "id").value_or(*url);
        entry.title = text(object, "title");
        entry.url = *url;
        if (resolveSiteKey)
            entry.siteKey = resolveSiteKey(*url);
        out.append(std::move(entry));
    }
}

} // namespace

QList<SiteCollectionEntry> buildCollectionEntries(const QJsonValue &rawEntries, bool preferFlatPreview,
                                                  std::optional<int> previewLimit, const SiteKeyResolver &resolveSiteKey) {
    QList<SiteCollectionEntry> entries;
    if (rawEntries.isArray())
        appendEntries(rawEntries.toArray(), preferFlatPreview, resolveSiteKey, entries);
    if (previewLimit && *previewLimit > 0 && entries.size() > *previewLimit)
        entries.resize(*previewLimit);
    return entries;
}

NormalizedCollectionDescriptor buildCollectionDescriptor(SiteCollectionKind kind, const QString &siteName,
                                                         const QString &pageUrl,
                                                         const std::optional<SiteRouteMatch> &route,
                                                         const QJsonObject &info,
                                                         const std::optional<YTDLPBridgeSiteParseOptions> &bridgeOptions,
                                                         const SiteKeyResolver &resolveSiteKey) {
    const bool flat = bridgeOptions ? bridgeOptions->preferFlatCollectionPreview : false;
    const bool allowImport = bridgeOptions ? bridgeOptions->allowCollectionImport : true;
    std::optional<int> limit = bridgeOptions ? bridgeOptions->collectionPreviewEntryLimit : std::nullopt;
    if (limit && *limit <= 0)
        limit.reset();

    const QJsonValue rawEntries = member(info, "entries");
    NormalizedCollectionDescriptor descriptor;
    descriptor.kind = kind;
    descriptor.siteKey = siteName;
    descriptor.route = route;
    descriptor.pageURL = text(info, "webpage_url").value_or(pageUrl);
    descriptor.title = text(info, "title");
    descriptor.entries = buildCollectionEntries(rawEntries, flat, limit, resolveSiteKey);
    descriptor.allowsImport = allowImport;

    if (!allowImport)
        descriptor.warnings.append(L(QStringLiteral("error.collectionImportDisabledBySitePolicy")));

    std::optional<qint64> total = intValue(member(info, "playlist_count"));
    if (!total)
        total = intValue(member(info, "n_entries"));
    if (!total && !flat)
        total = rawEntries.isArray() ? rawEntries.toArray().size() : 0;
    if (limit && total && descriptor.entries.size() < *total)
        descriptor.warnings.append(L(QStringLiteral("warning.collectionPreviewTruncated")).arg(*limit));
    return descriptor;
}

} // namespace tarvio::YTDLPJSONBridge
