/*
 * Converts the page model's enums and small records to and from their stored texts and JSON
 * objects, hashes the two choice types and makes the display label of a segment category. The
 * texts of both enums stand only in the rawValue() switches; reading a text back tries rawValue()
 * on each listed case, so the two directions share one source. The record decoders give a complete
 * value or nothing: they read the members first, check once, and drop a partly filled record.
 */
#include "sites/parsed_video_info.h"

#include "storage/json_object_reader.h"

namespace tarvio {
namespace {

// liveStatusFromRaw() finds only the cases listed here. A new enumerator has to be added to this
// list as well as to rawValue(), or its text could be written but not read back. The same goes for
// kAvailabilities and videoAvailabilityFromRaw().
constexpr LiveStatus kLiveStatuses[] = {LiveStatus::notLive, LiveStatus::isLive, LiveStatus::isUpcoming,
                                        LiveStatus::wasLive, LiveStatus::postLive};
constexpr VideoAvailability kAvailabilities[] = {
    VideoAvailability::public_,        VideoAvailability::unlisted,       VideoAvailability::needsAuth,
    VideoAvailability::premium,        VideoAvailability::subscriberOnly, VideoAvailability::needsPayment};

// The extra bool keeps an absent value apart from a present one that is 0 or an empty string, as
// operator== on the optionals does.
template <typename T>
size_t hashOptional(size_t seed, const std::optional<T> &value) {
    return value ? qHashMulti(seed, true, *value) : qHashMulti(seed, false);
}

std::optional<double> requiredNumber(const QJsonObject &json, const QString &key) {
    const QJsonValue value = json.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

bool isWordBreak(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n';
}

} // namespace

// With no default label, a compiler can report an enumerator that has no case here. Changing a
// text makes values stored under the old one unreadable, since the lookup matches exactly.
QString rawValue(LiveStatus value) {
    switch (value) {
    case LiveStatus::notLive:
        return QStringLiteral("not_live");
    case LiveStatus::isLive:
        return QStringLiteral("is_live");
    case LiveStatus::isUpcoming:
        return QStringLiteral("is_upcoming");
    case LiveStatus::wasLive:
        return QStringLiteral("was_live");
    case LiveStatus::postLive:
        return QStringLiteral("post_live");
    }
    // Reached only by a value outside the enumerators, which gives a null string.
    return {};
}

QString rawValue(VideoAvailability value) {
    switch (value) {
    case VideoAvailability::public_:
        return QStringLiteral("public");
    case VideoAvailability::unlisted:
        return QStringLiteral("unlisted");
    case VideoAvailability::needsAuth:
        return QStringLiteral("needs_auth");
    case VideoAvailability::premium:
        return QStringLiteral("premium_only");
    case VideoAvailability::subscriberOnly:
        return QStringLiteral("subscriber_only");
    case VideoAvailability::needsPayment:
        return QStringLiteral("needs_payment");
    }
    return {};
}

// "was_live" matches at the fourth entry and gives wasLive; "WAS_LIVE" passes all five without a
// match and gives nothing.
std::optional<LiveStatus> liveStatusFromRaw(const QString &raw) {
    for (const LiveStatus status : kLiveStatuses) {
        if (raw == rawValue(status))
            return status;
    }
    return std::nullopt;
}

std::optional<VideoAvailability> videoAvailabilityFromRaw(const QString &raw) {
    for (const VideoAvailability availability : kAvailabilities) {
        if (raw == rawValue(availability))
            return availability;
    }
    return std::nullopt;
}

std::optional<LiveStatus> liveStatusFromJson(const QJsonValue &json) {
    if (!json.isString())
        return std::nullopt;
    return liveStatusFromRaw(json.toString());
}

std::optional<VideoAvailability> videoAvailabilityFromJson(const QJsonValue &json) {
    if (!json.isString())
        return std::nullopt;
    return videoAvailabilityFromRaw(json.toString());
}

QJsonObject toJson(const ThumbnailInfo &thumbnail) {
    QJsonObject object{
        {QStringLiteral("url"), thumbnail.url},
        {QStringLiteral("preference"), thumbnail.preference},
    };
    if (thumbnail.width)
        object.insert(QStringLiteral("width"), *thumbnail.width);
    if (thumbnail.height)
        object.insert(QStringLiteral("height"), *thumbnail.height);
    return object;
}

std::optional<ThumbnailInfo> thumbnailInfoFromJson(const QJsonObject &json) {
    // The reader is asked for every member before ok() is checked once, so a failed read does not
    // stop the following ones and the record built so far is simply dropped.
    JsonObjectReader r(json);
    ThumbnailInfo thumbnail;
    thumbnail.url = r.requiredString(QStringLiteral("url"));
    thumbnail.width = r.optionalInt(QStringLiteral("width"));
    thumbnail.height = r.optionalInt(QStringLiteral("height"));
    thumbnail.preference = r.requiredInt(QStringLiteral("preference"));
    if (!r.ok())
        return std::nullopt;
    return thumbnail;
}

QJsonObject toJson(const HeatmapPoint &point) {
    return QJsonObject{
        {QStringLiteral("startTime"), point.startTime},
        {QStringLiteral("endTime"), point.endTime},
        {QStringLiteral("value"), point.value},
    };
}

std::optional<HeatmapPoint> heatmapPointFromJson(const QJsonObject &json) {
    const auto startTime = requiredNumber(json, QStringLiteral("startTime"));
    const auto endTime = requiredNumber(json, QStringLiteral("endTime"));
    const auto value = requiredNumber(json, QStringLiteral("value"));
    // One unusable number rejects the whole point. Only the types are checked here, not the range
    // of the numbers or their order.
    if (!startTime || !endTime || !value)
        return std::nullopt;
    return HeatmapPoint{*startTime, *endTime, *value};
}

// Equal objects must hash alike, so only members that operator== compares may be fed in. The
// defaulted operator compares all of them, and all are used; the optional goes last, with the hash
// so far as its seed.
size_t qHash(const VideoQuality &quality, size_t seed) noexcept {
    seed = qHashMulti(seed, quality.id, quality.label, quality.height, quality.videoFormatId, quality.totalSize);
    return hashOptional(seed, quality.audioFormatId);
}

size_t qHash(const AudioTrackOption &option, size_t seed) noexcept {
    seed = qHashMulti(seed, option.id, option.trackId, option.trackName, option.isDefault, option.isDrc,
                      option.formatId, option.codec, option.bitrate);
    return hashOptional(seed, option.contentLength);
}

QJsonObject toJson(const VideoChapter &chapter) {
    QJsonObject object{
        {QStringLiteral("title"), chapter.title},
        {QStringLiteral("startTimeMs"), chapter.startTimeMs},
    };
    // An open end is written as a missing key, which the decoder reads back as no end.
    if (chapter.endTimeMs)
        object.insert(QStringLiteral("endTimeMs"), *chapter.endTimeMs);
    return object;
}

std::optional<VideoChapter> videoChapterFromJson(const QJsonObject &json) {
    JsonObjectReader r(json);
    VideoChapter chapter;
    chapter.title = r.requiredString(QStringLiteral("title"));
    chapter.startTimeMs = r.requiredInt64(QStringLiteral("startTimeMs"));
    chapter.endTimeMs = r.optionalInt64(QStringLiteral("endTimeMs"));
    if (!r.ok())
        return std::nullopt;
    return chapter;
}

// The fixed labels come first because the general rule would turn "selfpromo" into "Selfpromo" and
// "music_offtopic" into "Music_offtopic".
QString SponsorBlockSegment::categoryLabel() const {
    if (category == QLatin1String("selfpromo"))
        return QStringLiteral("Self-Promotion");
    if (category == QLatin1String("music_offtopic"))
        return QStringLiteral("Non-Music");
    if (category == QLatin1String("poi_highlight"))
        return QStringLiteral("Highlight");

    QString label;
    label.reserve(category.size());
    // Starts as true so that the very first character is upper-cased too. With "intro CLIP", the
    // space sets it again and the result is "Intro Clip".
    bool wordStart = true;
    for (const QChar c : category) {
        if (isWordBreak(c)) {
            // The break itself is copied, so runs of spaces keep their length.
            label.append(c);
            wordStart = true;
            continue;
        }
        label.append(wordStart ? c.toUpper() : c.toLower());
        wordStart = false;
    }
    return label;
}

} // namespace tarvio
