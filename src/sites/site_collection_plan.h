#pragma once

#include "sites/site_extraction_result.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarvio {

// One entry of a collection as the import sees it: where it leads, which site will parse it and
// whether it can be imported. Also the unit of work of an import, kept inside its stored
// progress.
struct SiteCollectionPlanItem {
    // The entry's id, unchanged; entries of one collection may share it.
    QString id;
    // The entry's title, or its URL when the entry has none.
    QString title;
    QString url;
    // The site that will parse the entry; absent when no site accepts the URL.
    std::optional<QString> siteKey;
    bool isSupported = false;
    // The entry's media as the extractor gave it, when it cannot be parsed again from its URL
    // (SiteCollectionEntry::media); empty otherwise. Imported from what it holds.
    QJsonObject media;
    friend bool operator==(const SiteCollectionPlanItem &, const SiteCollectionPlanItem &) = default;
};

// {"id", "title", "url", "siteKey" and "media" only when present, "isSupported"}. Decoding fails when "id",
// "title", "url" or "isSupported" is missing or of another type, or when "siteKey" holds
// anything other than text or null; unknown members are ignored.
QJsonObject toJson(const SiteCollectionPlanItem &item);
std::optional<SiteCollectionPlanItem> siteCollectionPlanItemFromJson(const QJsonObject &json);

// A parsed collection page and its entries, shown for the user to choose what to import.
struct SiteCollectionPlan {
    SiteCollectionKind kind = SiteCollectionKind::playlist;
    // The site that parsed the collection page.
    QString siteKey;
    QString pageURL;
    std::optional<QString> title;
    // One item per entry, in the page's order; at most kMaxCollectionEntries.
    QList<SiteCollectionPlanItem> items;
    // Entries of the page that have no item: past the cap, or not showable (see
    // NormalizedCollectionDescriptor::notShownCount).
    qsizetype notShownCount = 0;
    // The site lets the entries be imported as tasks.
    bool allowsImport = false;
    QStringList warnings;

    // How many items can be imported (0 when the site forbids importing). Counts the items on
    // each call.
    [[nodiscard]] int supportedCount() const;

    friend bool operator==(const SiteCollectionPlan &, const SiteCollectionPlan &) = default;
};

namespace SiteCollectionPlanBuilder {

// The plan of a collection: the descriptor's facts (not its route), and one item per entry in
// order, none merged (also when ids or URLs repeat). Entries past kMaxCollectionEntries add to
// the descriptor's not-shown count instead. An entry keeps its own site key; one without is
// routed through the site registry (a long list on a few threads). An item is supported when it
// has a site key and the collection allows importing. Cannot fail; safe on any thread.
[[nodiscard]] SiteCollectionPlan build(const NormalizedCollectionDescriptor &descriptor);

// The site key of the route the registry picks for `url` (the best extractor's match); nothing
// when no route accepts it. Fills the registry first when it is empty.
[[nodiscard]] std::optional<QString> routedSiteKey(const QString &url);

} // namespace SiteCollectionPlanBuilder
} // namespace tarvio
