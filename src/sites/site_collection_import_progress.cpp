/*
 * Tracks a collection import as a value and keeps it in the settings as JSON text. build() splits
 * a plan into importable and skipped items, starting() or including() makes the importable ones
 * pending, and recordingFailure() or recordingEnqueued() takes them off again one by one. These
 * functions return a new value and store nothing, so the caller has to pass each result to
 * storeCollectionImportProgress() for loadCollectionImportProgress() to find it later.
 */
#include "sites/site_collection_import_progress.h"

#include "platform/settings_store.h"
#include "storage/json_object_reader.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace tarvio {
namespace {

// The element type picks the toJson() overload, so plan items and failures share this helper. List
// order is kept, which matters because the first pending item is the next one.
template <typename T>
QJsonArray toJsonArray(const QList<T> &values) {
    QJsonArray array;
    for (const T &value : values)
        array.append(toJson(value));
    return array;
}

// A required list of records: every element must be an object that `decode` accepts.
template <typename T>
QList<T> requiredList(JsonObjectReader &reader, const QJsonObject &json, const QString &key,
                      std::optional<T> (*decode)(const QJsonObject &)) {
    // An earlier failure already dooms the whole record, so the elements are not decoded.
    if (!reader.ok())
        return {};
    // Read from `json` itself; the reader only carries the failure to the caller's final ok()
    // test. A missing key gives an undefined value, which is no array and fails as well, while an
    // empty array is a valid empty list.
    const QJsonValue value = json.value(key);
    if (!value.isArray()) {
        reader.fail();
        return {};
    }
    QList<T> list;
    for (const QJsonValue &element : value.toArray()) {
        // Stays empty for an element that is not an object, so that case and a refused object fail
        // in the same way. One bad element discards the whole list instead of shortening it, as a
        // shorter list would no longer agree with the stored counts.
        std::optional<T> decoded;
        if (element.isObject())
            decoded = decode(element.toObject());
        if (!decoded) {
            reader.fail();
            return {};
        }
        list.append(*std::move(decoded));
    }
    return list;
}

// Takes the first pending entry with the item's id off the list; false when there is none.
bool takePending(QList<SiteCollectionPlanItem> &pending, const SiteCollectionPlanItem &item) {
    // Compares ids only and stops after one removal. With pending ids a, b, a, taking a leaves b,
    // a, so a repeated entry needs an outcome of its own.
    for (qsizetype i = 0; i < pending.size(); ++i) {
        if (pending.at(i).id == item.id) {
            pending.removeAt(i);
            return true;
        }
    }
    return false;
}

} // namespace

QJsonObject toJson(const SiteCollectionImportFailure &failure) {
    return {{QStringLiteral("item"), toJson(failure.item)}, {QStringLiteral("reason"), failure.reason}};
}

std::optional<SiteCollectionImportFailure> siteCollectionImportFailureFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    SiteCollectionImportFailure failure;
    failure.item = r.requiredRecord(QStringLiteral("item"), &siteCollectionPlanItemFromJson);
    failure.reason = r.requiredString(QStringLiteral("reason"));
    // Tested once after both reads, so a partly filled failure never gets out.
    if (!r.ok())
        return std::nullopt;
    return failure;
}

SiteCollectionImportProgress SiteCollectionImportProgress::starting(const SiteCollectionImportPlan &plan) {
    SiteCollectionImportProgress progress;
    progress.sourcePageURL = plan.pageURL;
    progress.title = plan.title;
    // With 5 importable and 2 skipped items the total is 7 and importableCount is 5. From here on
    // importableCount equals completedCount plus the number of pending items, and the functions
    // below keep it so.
    progress.totalSelectedCount = int(plan.importableItems.size() + plan.skippedItems.size());
    progress.importableCount = int(plan.importableItems.size());
    progress.skippedItems = plan.skippedItems;
    progress.pendingItems = plan.importableItems;
    return progress;
}

// Outcomes recorded so far carry over. If 2 of 5 items are done, adding a plan with 4 importable
// items gives 7 pending, importableCount 9 and completedCount still 2. Items are not compared with
// those already listed, so one that occurs in both plans is pending and counted twice.
SiteCollectionImportProgress SiteCollectionImportProgress::including(const SiteCollectionImportPlan &plan) const {
    SiteCollectionImportProgress next = *this;
    next.totalSelectedCount += int(plan.importableItems.size() + plan.skippedItems.size());
    next.importableCount += int(plan.importableItems.size());
    next.skippedItems += plan.skippedItems;
    next.pendingItems += plan.importableItems;
    return next;
}

SiteCollectionImportProgress SiteCollectionImportProgress::recordingFailure(const SiteCollectionPlanItem &item,
                                                                            const QString &reason) const {
    SiteCollectionImportProgress next = *this;
    // The counts may move only if an entry really left the pending list; otherwise completedCount
    // would run ahead of it.
    if (!takePending(next.pendingItems, item))
        return next;
    ++next.completedCount;
    // Keeps the item as the caller passed it, not the entry removed from the list; only their ids
    // are known to agree.
    next.failures.append({item, reason});
    return next;
}

SiteCollectionImportProgress SiteCollectionImportProgress::recordingEnqueued(const SiteCollectionPlanItem &item) const {
    SiteCollectionImportProgress next = *this;
    if (!takePending(next.pendingItems, item))
        return next;
    // Both counts rise together, so their difference remains the number of failures.
    ++next.completedCount;
    ++next.enqueuedCount;
    return next;
}

QJsonObject toJson(const SiteCollectionImportProgress &progress) {
    QJsonObject object{
        {QStringLiteral("sourcePageURL"), progress.sourcePageURL},
        {QStringLiteral("totalSelectedCount"), progress.totalSelectedCount},
        {QStringLiteral("importableCount"), progress.importableCount},
        {QStringLiteral("skippedItems"), toJsonArray(progress.skippedItems)},
        {QStringLiteral("pendingItems"), toJsonArray(progress.pendingItems)},
        {QStringLiteral("completedCount"), progress.completedCount},
        {QStringLiteral("enqueuedCount"), progress.enqueuedCount},
        {QStringLiteral("failures"), toJsonArray(progress.failures)},
    };
    // Left out rather than written as null or "", so a missing title and an empty one stay
    // distinct after reading back.
    if (progress.title)
        object.insert(QStringLiteral("title"), *progress.title);
    return object;
}

std::optional<SiteCollectionImportProgress> siteCollectionImportProgressFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    SiteCollectionImportProgress progress;
    progress.sourcePageURL = r.requiredString(QStringLiteral("sourcePageURL"));
    progress.title = r.optionalString(QStringLiteral("title"));
    progress.totalSelectedCount = r.requiredInt(QStringLiteral("totalSelectedCount"));
    progress.importableCount = r.requiredInt(QStringLiteral("importableCount"));
    // The lists report to the same reader as the plain members, so the single ok() test below
    // covers everything. The counts are taken as stored, not worked out again from the lists.
    progress.skippedItems = requiredList(r, json, QStringLiteral("skippedItems"), &siteCollectionPlanItemFromJson);
    progress.pendingItems = requiredList(r, json, QStringLiteral("pendingItems"), &siteCollectionPlanItemFromJson);
    progress.completedCount = r.requiredInt(QStringLiteral("completedCount"));
    progress.enqueuedCount = r.requiredInt(QStringLiteral("enqueuedCount"));
    progress.failures = requiredList(r, json, QStringLiteral("failures"), &siteCollectionImportFailureFromJson);
    if (!r.ok())
        return std::nullopt;
    return progress;
}

std::optional<SiteCollectionImportProgress> loadCollectionImportProgress(const platform::SettingsStore &store) {
    const auto text = store.optionalString(QString::fromLatin1(kCollectionImportProgressKey));
    return decodeJsonText(text, &siteCollectionImportProgressFromJson);
}

void storeCollectionImportProgress(platform::SettingsStore &store,
                                   const std::optional<SiteCollectionImportProgress> &progress) {
    const QString key = QString::fromLatin1(kCollectionImportProgressKey);
    // Nothing is expressed by the absence of the key, so a finished or dropped import leaves no
    // text behind for the next load.
    if (progress)
        store.setValue(key, compactJsonText(toJson(*progress)));
    else
        store.remove(key);
}

namespace SiteCollectionImportPlanner {

SiteCollectionImportPlan build(const SiteCollectionPlan &plan, const std::optional<QSet<QString>> &selectedIDs) {
    SiteCollectionImportPlan result;
    result.pageURL = plan.pageURL;
    result.title = plan.title;
    for (const SiteCollectionPlanItem &item : plan.items) {
        // An unselected item enters neither list and therefore never counts towards
        // totalSelectedCount. With items 1 to 4, the ids of 1, 2 and 3 selected and 2 unsupported,
        // the result is importable 1 and 3, skipped 2.
        if (selectedIDs && !selectedIDs->contains(item.id))
            continue;
        (item.isSupported ? result.importableItems : result.skippedItems).append(item);
    }
    return result;
}

} // namespace SiteCollectionImportPlanner
} // namespace tarvio
