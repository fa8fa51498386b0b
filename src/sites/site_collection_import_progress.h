#pragma once

#include "sites/site_collection_plan.h"

#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace tarvio {

namespace platform {
class SettingsStore;
}

// The entries of a plan that one import covers.
struct SiteCollectionImportPlan {
    QString pageURL;
    std::optional<QString> title;
    // Selected and supported, in plan order.
    QList<SiteCollectionPlanItem> importableItems;
    // Selected but unsupported, in plan order; never attempted.
    QList<SiteCollectionPlanItem> skippedItems;
    friend bool operator==(const SiteCollectionImportPlan &, const SiteCollectionImportPlan &) = default;
};

// An entry that could not be imported, with the message shown to the user.
struct SiteCollectionImportFailure {
    SiteCollectionPlanItem item;
    QString reason;
    friend bool operator==(const SiteCollectionImportFailure &, const SiteCollectionImportFailure &) = default;
};

// {"item", "reason"}, both required.
QJsonObject toJson(const SiteCollectionImportFailure &failure);
std::optional<SiteCollectionImportFailure> siteCollectionImportFailureFromJson(const QJsonObject &json);

// Where one collection import stands. Kept by its owner as the current import and stored after
// every change, so that an interrupted import is resumed and its failures retried after a
// restart.
//
// Kept true by every function that makes a new value: completedCount = enqueuedCount +
// failures.size(); every completed entry was once pending and is counted once; pendingItems
// only shrink; skippedItems and totalSelectedCount never change within one import. When
// nothing is pending, enqueuedCount + failures + skipped = totalSelectedCount. Only including()
// adds skipped entries and to the totals.
struct SiteCollectionImportProgress {
    QString sourcePageURL;
    std::optional<QString> title;
    // Importable plus skipped entries.
    int totalSelectedCount = 0;
    // Importable entries when the import started.
    int importableCount = 0;
    QList<SiteCollectionPlanItem> skippedItems;
    // Still to be parsed, in order; the first is next.
    QList<SiteCollectionPlanItem> pendingItems;
    // Attempted so far: enqueued or failed.
    int completedCount = 0;
    // Became tasks.
    int enqueuedCount = 0;
    // In the order they failed.
    QList<SiteCollectionImportFailure> failures;

    // A new import of `plan`: everything importable pending, nothing attempted yet.
    [[nodiscard]] static SiteCollectionImportProgress starting(const SiteCollectionImportPlan &plan);

    // A copy that also imports `plan`: its importable entries are pending after the ones already
    // pending, and its counts and skipped entries are added. The title and page stay this
    // import's.
    [[nodiscard]] SiteCollectionImportProgress including(const SiteCollectionImportPlan &plan) const;

    // A copy in which `item` failed for `reason`: the first pending entry with the item's id is
    // done and counted once, and the failure is appended. An item that is not pending (any
    // more) changes nothing, so a late or repeated outcome never counts an entry twice.
    [[nodiscard]] SiteCollectionImportProgress recordingFailure(const SiteCollectionPlanItem &item,
                                                                const QString &reason) const;
    // A copy in which `item` became a task: the first pending entry with the item's id is done
    // and counted once as enqueued. An item that is not pending changes nothing.
    [[nodiscard]] SiteCollectionImportProgress recordingEnqueued(const SiteCollectionPlanItem &item) const;

    friend bool operator==(const SiteCollectionImportProgress &, const SiteCollectionImportProgress &) = default;
};

// {"sourcePageURL", "title" only when present, "totalSelectedCount", "importableCount",
// "skippedItems", "pendingItems", "completedCount", "enqueuedCount", "failures"}; counts are JSON
// integers. Decoding fails when any member but "title" is missing, when a member has another
// type (a count that is not a whole number included), or when an element of a list does not
// decode; unknown members are ignored.
QJsonObject toJson(const SiteCollectionImportProgress &progress);
std::optional<SiteCollectionImportProgress> siteCollectionImportProgressFromJson(const QJsonObject &json);

// The settings key that holds the current import as compact JSON text.
inline constexpr char kCollectionImportProgressKey[] = "collectionImportProgress";

// The stored import; nothing when the key is absent or its value is not the JSON text of a
// progress that decodes.
[[nodiscard]] std::optional<SiteCollectionImportProgress> loadCollectionImportProgress(const platform::SettingsStore &store);
// Stores `progress` as JSON text, or removes the key when it is nothing.
void storeCollectionImportProgress(platform::SettingsStore &store,
                                   const std::optional<SiteCollectionImportProgress> &progress);

namespace SiteCollectionImportPlanner {

// The entries a new import covers: every item of `plan` without `selectedIDs`, otherwise exactly
// the items whose id is in the set (an empty set selects nothing; ids not in the plan are
// ignored), split by `isSupported`, each part in plan order.
[[nodiscard]] SiteCollectionImportPlan build(const SiteCollectionPlan &plan,
                                             const std::optional<QSet<QString>> &selectedIDs);

} // namespace SiteCollectionImportPlanner
} // namespace tarvio
