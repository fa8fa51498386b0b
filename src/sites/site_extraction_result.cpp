/*
 * Turns collection kinds and entries into JSON and back, and tells callers which outcome a parse
 * result holds. The kind texts are spelled once, in rawValue(), and decoding compares against
 * them, so the two directions cannot drift apart. Entries are written and read member by member,
 * with absent optional members left out of the object. The functions on the result variant look
 * only at its active alternative and keep no state.
 */
#include "sites/site_extraction_result.h"

#include "storage/json_object_reader.h"

namespace tarvio {

QString rawValue(SiteCollectionKind value) {
    switch (value) {
    case SiteCollectionKind::playlist:
        return QStringLiteral("playlist");
    case SiteCollectionKind::multiEntry:
        return QStringLiteral("multiEntry");
    }
    return {};
}

std::optional<SiteCollectionKind> siteCollectionKindFromRaw(const QString &raw) {
    // A new kind must join this list too; otherwise its text would be written but not read back.
    for (const auto kind : {SiteCollectionKind::playlist, SiteCollectionKind::multiEntry}) {
        if (raw == rawValue(kind))
            return kind;
    }
    return std::nullopt;
}

std::optional<SiteCollectionKind> siteCollectionKindFromJson(const QJsonValue &json) {
    if (!json.isString())
        return std::nullopt;
    return siteCollectionKindFromRaw(json.toString());
}

size_t qHash(const SiteCollectionEntry &entry, size_t seed) noexcept {
    // An absent title hashes differently from an empty one because has_value() goes in as well.
    // `media` takes part in operator== but not here: entries differing only in it share a hash,
    // while equal entries still hash equal.
    return qHashMulti(seed, entry.id, entry.title.has_value(), entry.title.value_or(QString()), entry.url,
                      entry.siteKey.has_value(), entry.siteKey.value_or(QString()));
}

QJsonObject toJson(const SiteCollectionEntry &entry) {
    QJsonObject object{
        {QStringLiteral("id"), entry.id},
        {QStringLiteral("url"), entry.url},
    };
    if (entry.title)
        object.insert(QStringLiteral("title"), *entry.title);
    if (entry.siteKey)
        object.insert(QStringLiteral("siteKey"), *entry.siteKey);
    if (!entry.media.isEmpty())
        object.insert(QStringLiteral("media"), entry.media);
    return object;
}

std::optional<SiteCollectionEntry> siteCollectionEntryFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    SiteCollectionEntry entry;
    entry.id = r.requiredString(QStringLiteral("id"));
    entry.title = r.optionalString(QStringLiteral("title"));
    entry.url = r.requiredString(QStringLiteral("url"));
    entry.siteKey = r.optionalString(QStringLiteral("siteKey"));
    // Read outside the reader, so a missing or non-object `media` becomes an empty object and does
    // not fail the entry.
    entry.media = json.value(QLatin1String("media")).toObject();
    if (!r.ok())
        return std::nullopt;
    return entry;
}

SiteExtractionResultKind siteExtractionResultKind(const SiteExtractionResult &result) {
    if (std::holds_alternative<NormalizedMediaDescriptor>(result))
        return SiteExtractionResultKind::media;
    if (const auto *collection = std::get_if<NormalizedCollectionDescriptor>(&result)) {
        return collection->kind == SiteCollectionKind::playlist ? SiteExtractionResultKind::playlist
                                                                : SiteExtractionResultKind::multiEntry;
    }
    return SiteExtractionResultKind::redirect;
}

const NormalizedMediaDescriptor *mediaDescriptor(const SiteExtractionResult &result) {
    // The pointer leads into `result` and is good only while that variant lives and keeps this
    // alternative.
    return std::get_if<NormalizedMediaDescriptor>(&result);
}

const NormalizedCollectionDescriptor *collectionDescriptor(const SiteExtractionResult &result) {
    return std::get_if<NormalizedCollectionDescriptor>(&result);
}

const NormalizedRedirectDescriptor *redirectDescriptor(const SiteExtractionResult &result) {
    return std::get_if<NormalizedRedirectDescriptor>(&result);
}

QString siteKeyOf(const SiteExtractionResult &result) {
    // Every alternative needs a `siteKey` member for this to compile.
    return std::visit([](const auto &descriptor) { return descriptor.siteKey; }, result);
}

} // namespace tarvio
