/*
 * Pairs each enum of the download model with its stored text in one constant table, which serves
 * both directions: a value is looked up to be written, a text to be read back. The public
 * conversions are thin calls into three shared templates, and the JSON variant checks the value's
 * type before it goes on as a text lookup. Beside these stand the lenient readers that turn a
 * status text into a state or a stage, the duration text of a row, and the batch maker of row
 * identities. The tables are the one thing shared and are constant, so no order of calls matters.
 */
#include "storage/download_item.h"

#include <QRandomGenerator>

#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace tarvio {
namespace {

// Scans the table in order and gives a null string for a value without an entry. A new enumerator
// therefore needs its row as well, or it would be written as an empty text that the reader does
// not recognise.
template <typename E, std::size_t N>
QString rawOf(const std::array<std::pair<E, const char *>, N> &table, E value) {
    for (const auto &[e, raw] : table) {
        if (e == value)
            return QLatin1String(raw);
    }
    return {};
}

// The enum type comes from the table passed, so a text shared by several tables, such as
// "completed", decodes to the type that belongs to the table.
template <typename E, std::size_t N>
std::optional<E> fromRaw(const std::array<std::pair<E, const char *>, N> &table, const QString &raw) {
    for (const auto &[e, text] : table) {
        if (raw == QLatin1String(text))
            return e;
    }
    return std::nullopt;
}

template <typename E, std::size_t N>
std::optional<E> fromJson(const std::array<std::pair<E, const char *>, N> &table, const QJsonValue &json) {
    // Without this test a number or null would reach the lookup as an empty string, since
    // toString() gives that for any value that is not a string.
    if (!json.isString())
        return std::nullopt;
    return fromRaw(table, json.toString());
}

// The array size must equal the number of rows. A larger one leaves a zeroed pair with a null text
// at the end, and an empty string would match it and decode as the enumerator of value 0.
constexpr std::array<std::pair<DownloadState, const char *>, 5> kStates{{
    {DownloadState::downloading, "downloading"},
    {DownloadState::paused, "paused"},
    {DownloadState::completed, "completed"},
    {DownloadState::waiting, "waiting"},
    {DownloadState::failed, "failed"},
}};

constexpr std::array<std::pair<DownloadTaskStage, const char *>, 9> kStages{{
    {DownloadTaskStage::waiting, "waiting"},
    {DownloadTaskStage::downloadingVideo, "downloadingVideo"},
    {DownloadTaskStage::downloadingAudio, "downloadingAudio"},
    {DownloadTaskStage::merging, "merging"},
    {DownloadTaskStage::subtitleDownloading, "subtitleDownloading"},
    {DownloadTaskStage::subtitleEmbedding, "subtitleEmbedding"},
    {DownloadTaskStage::postProcessing, "postProcessing"},
    {DownloadTaskStage::completed, "completed"},
    {DownloadTaskStage::failed, "failed"},
}};

constexpr std::array<std::pair<DownloadPostprocessStage, const char *>, 6> kPostprocessStages{{
    {DownloadPostprocessStage::none, "none"},
    {DownloadPostprocessStage::pending, "pending"},
    {DownloadPostprocessStage::downloadingSubtitle, "downloadingSubtitle"},
    {DownloadPostprocessStage::embeddingSubtitle, "embeddingSubtitle"},
    {DownloadPostprocessStage::completed, "completed"},
    {DownloadPostprocessStage::failed, "failed"},
}};

constexpr std::array<std::pair<DownloadParseMode, const char *>, 1> kParseModes{{
    {DownloadParseMode::standard, "standard"},
}};

constexpr std::array<std::pair<DownloadCookiePolicy, const char *>, 2> kCookiePolicies{{
    {DownloadCookiePolicy::none, "none"},
    {DownloadCookiePolicy::siteScoped, "siteScoped"},
}};

} // namespace

QString rawValue(DownloadState value) { return rawOf(kStates, value); }
QString rawValue(DownloadTaskStage value) { return rawOf(kStages, value); }
QString rawValue(DownloadPostprocessStage value) { return rawOf(kPostprocessStages, value); }
QString rawValue(DownloadParseMode value) { return rawOf(kParseModes, value); }
QString rawValue(DownloadCookiePolicy value) { return rawOf(kCookiePolicies, value); }

std::optional<DownloadState> downloadStateFromRaw(const QString &raw) { return fromRaw(kStates, raw); }
std::optional<DownloadTaskStage> downloadTaskStageFromRaw(const QString &raw) { return fromRaw(kStages, raw); }
std::optional<DownloadPostprocessStage> downloadPostprocessStageFromRaw(const QString &raw) {
    return fromRaw(kPostprocessStages, raw);
}
std::optional<DownloadParseMode> downloadParseModeFromRaw(const QString &raw) { return fromRaw(kParseModes, raw); }
std::optional<DownloadCookiePolicy> downloadCookiePolicyFromRaw(const QString &raw) {
    return fromRaw(kCookiePolicies, raw);
}

std::optional<DownloadState> downloadStateFromJson(const QJsonValue &json) { return fromJson(kStates, json); }
std::optional<DownloadTaskStage> downloadTaskStageFromJson(const QJsonValue &json) { return fromJson(kStages, json); }
std::optional<DownloadPostprocessStage> downloadPostprocessStageFromJson(const QJsonValue &json) {
    return fromJson(kPostprocessStages, json);
}
std::optional<DownloadParseMode> downloadParseModeFromJson(const QJsonValue &json) {
    return fromJson(kParseModes, json);
}
std::optional<DownloadCookiePolicy> downloadCookiePolicyFromJson(const QJsonValue &json) {
    return fromJson(kCookiePolicies, json);
}

DownloadState downloadStateFromStatus(const QString &status) {
    const auto state = downloadStateFromRaw(status);
    // An unknown text and a stored "waiting" look the same from here on; a caller that must tell
    // them apart needs downloadStateFromRaw.
    return state.value_or(DownloadState::waiting);
}

bool isSubtitleStage(DownloadTaskStage stage) {
    return stage == DownloadTaskStage::subtitleDownloading || stage == DownloadTaskStage::subtitleEmbedding;
}

// Compares with the texts of the states, not those of the stages. "downloading" and "paused" end
// as waiting too, because a status does not tell which step was under way.
DownloadTaskStage taskStageFromStatusFallback(const QString &status) {
    if (status == rawValue(DownloadState::completed))
        return DownloadTaskStage::completed;
    if (status == rawValue(DownloadState::failed))
        return DownloadTaskStage::failed;
    return DownloadTaskStage::waiting;
}

std::optional<QString> DownloadItem::durationText() const {
    if (!durationSeconds || *durationSeconds <= 0)
        return std::nullopt;
    const int s = *durationSeconds;
    // For 3725 seconds: 3725 % 3600 = 125 gives 2 minutes, 3725 % 60 gives 5 seconds and 3725 /
    // 3600 gives 1 hour, so "1:02:05". 65 seconds give "1:05".
    const int minutes = (s % 3600) / 60;
    const int seconds = s % 60;
    if (s < 3600)
        return QString::asprintf("%d:%02d", minutes, seconds);
    return QString::asprintf("%d:%02d:%02d", s / 3600, minutes, seconds);
}

QList<QUuid> DownloadItem::newIds(qsizetype count) {
    QList<QUuid> ids;
    // Must come before the buffer is sized: a negative count converted to std::size_t would ask
    // for an enormous vector.
    if (count <= 0)
        return ids;
    // Four 32-bit words make one 16-byte identity, so a count of 3 draws 12 words.
    constexpr qsizetype kWords = 16 / sizeof(quint32);
    std::vector<quint32> random(std::size_t(count * kWords));
    QRandomGenerator::system()->fillRange(random.data(), qsizetype(random.size()));
    ids.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        std::array<char, 16> bytes;
        // The offset counts words, not bytes, because random holds quint32: identity 2 starts at
        // word 8.
        std::memcpy(bytes.data(), random.data() + i * kWords, bytes.size());
        // A byte 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in the next step. These two steps
        // fix 6 bits and leave 122 of the 128 random.
        bytes[6] = char((bytes[6] & 0x0f) | 0x40);  // version 4: random
        bytes[8] = char((bytes[8] & 0x3f) | 0x80);  // the variant of RFC 4122
        ids.append(QUuid::fromRfc4122(QByteArrayView(bytes.data(), qsizetype(bytes.size()))));
    }
    return ids;
}

} // namespace tarvio
