#include "extractor/ytdlp_collection_mapping.h"

#include "extractor/extractor_value_rules.h"
#include "platform/chunked_work.h"
#include "storage/localization.h"

#include <QJsonArray>

#include <algorithm>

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

// Whether an entry is a media result of its own (formats, or the URL of its media), not a pointer
// to a page that still has to be parsed.
bool carriesMedia(const QJsonObject &entry) {
    const QString type = text(entry, "_type").value_or(QString());
    if (type == QLatin1String("url") || type == QLatin1String("url_transparent") ||
        type == QLatin1String("playlist") || type == QLatin1String("multi_video"))
        return false;
    const QJsonValue formats = member(entry, "formats");
    if (formats.isArray())
        return !formats.toArray().isEmpty();
    return !text(entry, "url").value_or(QString()).isEmpty();
}

// Walks the raw entries in order and keeps the first `room` usable ones. Past that point an entry
// that would have been kept only adds to `overflow`; an entry that cannot be kept (not an
// object, no URL) adds to `unusable`. Site keys are left for later.
struct EntryWalk {
    bool flat = false;
    // The collection's page: an entry that leads there keeps its media (carriesMedia).
    QStringList pageURLs;
    qsizetype room = 0;
    QList<SiteCollectionEntry> kept;
    qsizetype overflow = 0;
    qsizetype unusable = 0;

    void walk(const QJsonArray &elements) {
        for (const QJsonValue &element : elements)
            take(element);
    }

    void take(const QJsonValue &element) {
        if (!element.isObject()) {
            ++unusable;
            return;
        }
        const QJsonObject object = element.toObject();
        if (flat) {
            const QJsonValue nested = member(object, "entries");
            if (nested.isArray()) {
                const QJsonArray nestedElements = nested.toArray();
                // A nested list stands in for its object only when something of it is usable.
                const qsizetype before = kept.size() + overflow;
                const qsizetype unusableBefore = unusable;
                walk(nestedElements);
                if (kept.size() + overflow > before)
                    return;
                unusable = unusableBefore;
            }
        }
        const std::optional<QString> url =
            flat ? firstPresent(object, "webpage_url", "url") : firstPresent(object, "url", "webpage_url");
        if (!url || url->isEmpty()) {
            ++unusable;
            return;
        }
        if (kept.size() >= room) {
            ++overflow;
            return;
        }
        SiteCollectionEntry entry;
        entry.id = text(object, "id").value_or(*url);
        entry.title = text(object, "title");
        entry.url = *url;
        if (pageURLs.contains(*url) && carriesMedia(object))
            entry.media = object;
        kept.append(std::move(entry));
    }
};

// Routing a URL runs every site's patterns; for a long list that is most of the mapping, so the
// entries are shared out over a few threads.
void resolveSiteKeys(QList<SiteCollectionEntry> &entries, const SiteKeyResolver &resolveSiteKey) {
    if (!resolveSiteKey || entries.isEmpty())
        return;
    SiteCollectionEntry *data = entries.data();
    platform::forEachChunk(entries.size(), 2000, 8, [data, &resolveSiteKey](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i)
            data[i].siteKey = resolveSiteKey(data[i].url);
    });
}

struct MappedEntries {
    QList<SiteCollectionEntry> entries;
    qsizetype notShown = 0;
};

MappedEntries mapEntries(const YTDLPAnswer &answer, bool preferFlatPreview, std::optional<int> previewLimit,
                         const SiteKeyResolver &resolveSiteKey, const QStringList &pageURLs = {}) {
    const bool limited = previewLimit && *previewLimit > 0;
    EntryWalk walk;
    walk.flat = preferFlatPreview;
    walk.pageURLs = pageURLs;
    walk.room = limited ? std::min<qsizetype>(*previewLimit, kMaxCollectionEntries) : kMaxCollectionEntries;
    answer.forEachEntry([&walk](const QJsonValue &element) {
        walk.take(element);
        return true;
    });
    resolveSiteKeys(walk.kept, resolveSiteKey);
    // Entries past a preview limit are what the limit asked for (its warning says so); only
    // those past the collection cap are missing without one.
    const qsizetype beyondCap = limited && *previewLimit < kMaxCollectionEntries ? 0 : walk.overflow;
    return {std::move(walk.kept), beyondCap + walk.unusable};
}

} // namespace

QList<SiteCollectionEntry> buildCollectionEntries(const QJsonValue &rawEntries, bool preferFlatPreview,
                                                  std::optional<int> previewLimit, const SiteKeyResolver &resolveSiteKey) {
    QJsonObject holder;
    holder.insert(QLatin1String("entries"), rawEntries);
    return mapEntries(YTDLPAnswer::fromObject(holder), preferFlatPreview, previewLimit, resolveSiteKey).entries;
}

NormalizedCollectionDescriptor buildCollectionDescriptor(SiteCollectionKind kind, const QString &siteName,
                                                         const QString &pageUrl,
                                                         const std::optional<SiteRouteMatch> &route,
                                                         const YTDLPAnswer &answer,
                                                         const std::optional<YTDLPBridgeSiteParseOptions> &bridgeOptions,
                                                         const SiteKeyResolver &resolveSiteKey) {
    const QJsonObject &info = answer.info();
    const bool flat = bridgeOptions ? bridgeOptions->preferFlatCollectionPreview : false;
    const bool allowImport = bridgeOptions ? bridgeOptions->allowCollectionImport : true;
    std::optional<int> limit = bridgeOptions ? bridgeOptions->collectionPreviewEntryLimit : std::nullopt;
    if (limit && *limit <= 0)
        limit.reset();

    NormalizedCollectionDescriptor descriptor;
    descriptor.kind = kind;
    descriptor.siteKey = siteName;
    descriptor.route = route;
    descriptor.pageURL = text(info, "webpage_url").value_or(pageUrl);
    descriptor.title = text(info, "title");
    MappedEntries mapped = mapEntries(answer, flat, limit, resolveSiteKey, {descriptor.pageURL, pageUrl});
    descriptor.entries = std::move(mapped.entries);
    descriptor.notShownCount = mapped.notShown;
    descriptor.allowsImport = allowImport;

    if (!allowImport)
        descriptor.warnings.append(L(QStringLiteral("error.collectionImportDisabledBySitePolicy")));

    std::optional<qint64> total = intValue(member(info, "playlist_count"));
    if (!total)
        total = intValue(member(info, "n_entries"));
    if (!total && !flat)
        total = answer.entryCount();
    if (limit && total && descriptor.entries.size() < *total)
        descriptor.warnings.append(L(QStringLiteral("warning.collectionPreviewTruncated")).arg(*limit));
    return descriptor;
}

NormalizedCollectionDescriptor buildCollectionDescriptor(SiteCollectionKind kind, const QString &siteName,
                                                         const QString &pageUrl,
                                                         const std::optional<SiteRouteMatch> &route,
                                                         const QJsonObject &info,
                                                         const std::optional<YTDLPBridgeSiteParseOptions> &bridgeOptions,
                                                         const SiteKeyResolver &resolveSiteKey) {
    return buildCollectionDescriptor(kind, siteName, pageUrl, route, YTDLPAnswer::fromObject(info), bridgeOptions,
                                     resolveSiteKey);
}

} // namespace tarvio::YTDLPJSONBridge
