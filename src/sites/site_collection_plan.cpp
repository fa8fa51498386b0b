/*
 * Turns a collection descriptor into a plan of items and converts single items to and from JSON.
 * build() limits the number of entries, then fills the items in chunks, asking routedSiteKey()
 * about entries that name no site. It settles isSupported there; the JSON functions carry that
 * flag along without routing the URL again.
 */
#include "sites/site_collection_plan.h"

#include "platform/chunked_work.h"
#include "sites/video_site_factory.h"
#include "storage/json_object_reader.h"

#include <algorithm>

namespace tarvio {

QJsonObject toJson(const SiteCollectionPlanItem &item) {
    QJsonObject object{
        {QStringLiteral("id"), item.id},
        {QStringLiteral("title"), item.title},
        {QStringLiteral("url"), item.url},
        {QStringLiteral("isSupported"), item.isSupported},
    };
    if (item.siteKey)
        object.insert(QStringLiteral("siteKey"), *item.siteKey);
    if (!item.media.isEmpty())
        object.insert(QStringLiteral("media"), item.media);
    return object;
}

std::optional<SiteCollectionPlanItem> siteCollectionPlanItemFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    SiteCollectionPlanItem item;
    item.id = r.requiredString(QStringLiteral("id"));
    item.title = r.requiredString(QStringLiteral("title"));
    item.url = r.requiredString(QStringLiteral("url"));
    item.siteKey = r.optionalString(QStringLiteral("siteKey"));
    item.isSupported = r.requiredBool(QStringLiteral("isSupported"));
    // Read past the reader because media is optional: toObject() makes an empty object of a
    // missing or wrongly typed value, which matches toJson() leaving out empty media.
    item.media = json.value(QLatin1String("media")).toObject();
    if (!r.ok())
        return std::nullopt;
    return item;
}

int SiteCollectionPlan::supportedCount() const {
    return int(std::count_if(items.cbegin(), items.cend(), [](const auto &item) { return item.isSupported; }));
}

namespace SiteCollectionPlanBuilder {

std::optional<QString> routedSiteKey(const QString &url) {
    const auto extractor = VideoSiteFactory::extractor(url);
    // The lookup may find no extractor, and an extractor may lack a matcher, so both are tested
    // before the call.
    if (!extractor || !extractor->matcher)
        return std::nullopt;
    const auto match = extractor->matcher(url);
    if (!match)
        return std::nullopt;
    return match->siteKey;
}

SiteCollectionPlan build(const NormalizedCollectionDescriptor &descriptor) {
    SiteCollectionPlan plan;
    plan.kind = descriptor.kind;
    plan.siteKey = descriptor.siteKey;
    plan.pageURL = descriptor.pageURL;
    plan.title = descriptor.title;
    plan.allowsImport = descriptor.allowsImport;
    plan.warnings = descriptor.warnings;
    const qsizetype count = std::min<qsizetype>(descriptor.entries.size(), kMaxCollectionEntries);
    // Entries cut off here join those the descriptor already reports as not shown: if the limit
    // were 100, 130 entries and a reported 5 would give 35.
    plan.notShownCount = descriptor.notShownCount + (descriptor.entries.size() - count);
    // All items must exist before the chunks run, since they assign by index. Taking data() once
    // also detaches the list here, so the chunks write through a plain pointer and never touch the
    // list itself.
    plan.items.resize(count);
    SiteCollectionPlanItem *items = plan.items.data();
    const SiteCollectionEntry *entries = descriptor.entries.constData();
    const bool allowsImport = descriptor.allowsImport;
    // Each call writes only the items from begin up to, not including, end. The pointers lead into
    // `plan` and `descriptor`, so every chunk has to be finished before build() returns.
    platform::forEachChunk(count, 2000, 8, [items, entries, allowsImport](qsizetype begin, qsizetype end) {
        for (qsizetype i = begin; i < end; ++i) {
            const SiteCollectionEntry &entry = entries[i];
            SiteCollectionPlanItem &item = items[i];
            item.id = entry.id;
            item.url = entry.url;
            item.title = entry.title.value_or(entry.url);
            // A key supplied by the entry wins and saves the URL lookup.
            item.siteKey = entry.siteKey ? entry.siteKey : routedSiteKey(entry.url);
            // Where the collection forbids import, every item is unsupported even if its site is
            // known, so an import plan made from it only has skipped items.
            item.isSupported = item.siteKey.has_value() && allowsImport;
            item.media = entry.media;
        }
    });
    return plan;
}

} // namespace SiteCollectionPlanBuilder
} // namespace tarvio
