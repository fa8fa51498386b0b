#pragma once

#include <QString>

#include <optional>

namespace tarvio {

// Decides, per request URL, how the ranged HTTP engine splits a download: the size of each
// ranged request (0: one open-ended request), the connection count, the smaller size to retry
// with after an HTTP 403, and the lower bound of the random variation of chunk sizes.
// Implementations are stateless and callable from any thread at the same time.
class ChunkStrategy {
public:
    virtual ~ChunkStrategy() = default;

    [[nodiscard]] virtual qint64 chunkSize(const QString &url) const = 0;
    [[nodiscard]] virtual int maxConnections(const QString &url, int defaultConnections) const = 0;
    // A value: retry with this smaller cap. Nothing: a 403 is an ordinary error.
    [[nodiscard]] virtual std::optional<qint64> nextChunkSizeAfter403(const QString &url,
                                                                      qint64 currentSize) const = 0;
    [[nodiscard]] virtual qint64 chunkRandomizationFloor(const QString &url,
                                                         qint64 activeChunkSize) const = 0;
};

// The whole file in one request, as many connections as the task allows.
class NoChunkStrategy final : public ChunkStrategy {
public:
    [[nodiscard]] qint64 chunkSize(const QString &) const override { return 0; }
    [[nodiscard]] int maxConnections(const QString &, int defaultConnections) const override {
        return defaultConnections;
    }
    [[nodiscard]] std::optional<qint64> nextChunkSizeAfter403(const QString &, qint64) const override {
        return std::nullopt;
    }
    [[nodiscard]] qint64 chunkRandomizationFloor(const QString &, qint64) const override { return 1; }
};

// The whole file in one request over one connection: never parallel ranges.
class SingleConnectionChunkStrategy final : public ChunkStrategy {
public:
    [[nodiscard]] qint64 chunkSize(const QString &) const override { return 0; }
    [[nodiscard]] int maxConnections(const QString &, int) const override { return 1; }
    [[nodiscard]] std::optional<qint64> nextChunkSizeAfter403(const QString &, qint64) const override {
        return std::nullopt;
    }
    [[nodiscard]] qint64 chunkRandomizationFloor(const QString &, qint64) const override { return 1; }
};

} // namespace tarvio
