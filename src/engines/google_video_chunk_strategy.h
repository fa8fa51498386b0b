#pragma once

#include "engines/chunk_strategy.h"

#include <QString>

#include <optional>

namespace tarvio {

// The chunk strategy for streams of YouTube's media CDN. Such streams are fetched over one
// connection in ranged requests. For restricted mobile URLs (client "ANDROID" or "IOS") the
// chunk size follows the stream's type and resolution, and a 403 halves it down to 64 KiB;
// for plain media-CDN URLs chunks are 10 MiB. Any other URL is not chunked. Stateless.
class GoogleVideoChunkStrategy final : public ChunkStrategy {
public:
    [[nodiscard]] qint64 chunkSize(const QString &url) const override;
    [[nodiscard]] int maxConnections(const QString &url, int defaultConnections) const override;
    [[nodiscard]] std::optional<qint64> nextChunkSizeAfter403(const QString &url,
                                                              qint64 currentSize) const override;
    [[nodiscard]] qint64 chunkRandomizationFloor(const QString &url, qint64 activeChunkSize) const override;

    // True when the text contains the media-CDN host suffix (plain, case-sensitive).
    [[nodiscard]] static bool isMediaCdnURL(const QString &url);
    // The value of the first query item named exactly `name`; nothing when the text is no URL,
    // has no query or no such item. An item without "=" gives an empty value.
    [[nodiscard]] static std::optional<QString> queryValue(const QString &name, const QString &url);
    [[nodiscard]] static bool isRestrictedMobileYouTubeURL(const QString &url);
    [[nodiscard]] static qint64 preferredYouTubeChunkSize(const QString &url);
    // The video height of a stream format number ("itag"), or nothing when it is not listed.
    [[nodiscard]] static std::optional<int> mobileYouTubeItagHeight(const QString &itag);
};

} // namespace tarvio
