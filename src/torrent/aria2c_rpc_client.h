#pragma once

#include "storage/torrent_file_info.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace tarvio {

namespace platform {
class HttpClient;
}

// The only channel to the aria2c daemon: a small synchronous JSON-RPC 2.0 client over HTTP to
// 127.0.0.1. Each operation sends one POST, blocks the calling thread until the reply has
// arrived (at most 60 s) and returns the decoded value or a failure. It keeps no queue or cache
// and never retries; callers decide what a failure means.
//
// Thread-safe: any thread may call any operation, several at once. Never call it on the main
// thread except at quit.
class Aria2cRPCClient {
public:
    // One file of a download as aria2 lists it.
    using FileInfo = TorrentFileInfo;

    // The states aria2 reports in a status object's "status": "active", "waiting", "paused",
    // "error", "complete" and "removed".
    enum class State { active, waiting, paused, error, complete, removed };

    // One aria2 status object; members are aria2's keys and hold aria2's texts, numbers
    // included. The first six are required when decoding.
    struct DownloadStatus {
        QString gid;
        QString status;
        QString totalLength;
        QString completedLength;
        QString downloadSpeed;
        QString uploadSpeed;
        std::optional<QString> errorMessage;
        std::optional<QString> following;
        std::optional<QStringList> followedBy;
        std::optional<QList<FileInfo>> files;
        std::optional<QString> dir;
        std::optional<QString> infoHash;
        std::optional<QString> numSeeders;
        std::optional<QString> errorCode;

        // The texts read as signed 64-bit decimal integers ("+5" is 5); 0 when the text is
        // empty, is no number or is out of range.
        [[nodiscard]] qint64 totalBytes() const;
        [[nodiscard]] qint64 completedBytes() const;
        [[nodiscard]] qint64 speedBytes() const;
        // The state `status` names; nullopt for a word aria2 does not use.
        [[nodiscard]] std::optional<State> state() const;
        [[nodiscard]] bool is(State wanted) const { return state() == wanted; }
        // Whether aria2 still holds the download as one that can run: not failed, not removed.
        [[nodiscard]] bool isUsable() const { return !is(State::error) && !is(State::removed); }
        // Queued or paused: it transfers nothing until it is unpaused.
        [[nodiscard]] bool isHeld() const { return is(State::waiting) || is(State::paused); }
        // A metadata download that aria2 followed by the download of the content.
        [[nodiscard]] bool isFollowed() const { return followedBy && !followedBy->isEmpty(); }

        friend bool operator==(const DownloadStatus &, const DownloadStatus &) = default;
    };

    // The client's own error. Its description is localised.
    struct RPCError {
        enum class Kind { invalidResponse, rpcError, gidNotFound, connectionRefused };

        Kind kind = Kind::connectionRefused;
        std::optional<QByteArray> body;  // invalidResponse: the reply body, when there was one
        qint64 code = 0;                 // rpcError
        QString message;                 // rpcError
        QString gid;                     // gidNotFound

        [[nodiscard]] static RPCError invalidResponse(std::optional<QByteArray> body = std::nullopt);
        [[nodiscard]] static RPCError rpcError(qint64 code, QString message);
        [[nodiscard]] static RPCError gidNotFound(QString gid);
        [[nodiscard]] static RPCError connectionRefused();

        // L("aria2c.errorInvalidResponse"); L("aria2c.errorRpc") + ": " + message;
        // L("aria2c.errorGidNotFound") + ": " + gid; L("aria2c.errorConnectionRefused").
        [[nodiscard]] QString description() const;

        // Bodies and messages do not take part: two invalidResponse values are always equal,
        // two rpcError values are equal when their codes are.
        friend bool operator==(const RPCError &a, const RPCError &b);
    };

    // A reply that is not the JSON the operation expects (the envelope, a status object).
    struct DecodingError {
        QString text;
        [[nodiscard]] QString description() const { return text; }
        friend bool operator==(const DecodingError &, const DecodingError &) = default;
    };

    using Failure = std::variant<RPCError, DecodingError>;
    template <typename T>
    using Result = std::expected<T, Failure>;
    // aria2 options by name; sent as a JSON object of strings.
    using Options = QMap<QString, QString>;

    // Talks to http://127.0.0.1:<port>/jsonrpc. An empty secret sends no token.
    Aria2cRPCClient(quint16 port, QString secret);
    ~Aria2cRPCClient();
    Aria2cRPCClient(const Aria2cRPCClient &) = delete;
    Aria2cRPCClient &operator=(const Aria2cRPCClient &) = delete;

    [[nodiscard]] QUrl endpoint() const { return m_endpoint; }
    [[nodiscard]] quint16 port() const { return m_port; }
    // The token sent with every call; replaced when the daemon is started with a new one.
    [[nodiscard]] QString secret() const;
    void setSecret(QString secret);
    // The id of the last request handed out; 0 before the first.
    [[nodiscard]] qint64 lastRequestId() const;
    // The bytes of every reply body the daemon has sent so far.
    [[nodiscard]] quint64 receivedBytes() const { return m_receivedBytes.load(); }

    // The members of a status that everything but a file list needs (those that decoding
    // requires among them), for the key lists of tellStatus and the list calls. aria2 builds
    // and sends the file list only when asked for it: a line per file, which is megabytes for a
    // torrent of many files.
    [[nodiscard]] static QStringList statusKeys();
    // The same and "files".
    [[nodiscard]] static QStringList statusKeysWithFiles();

    // "aria2.addUri" with [uri], then the options (an empty object when there are none but a
    // position is given), then the position. The result must be a string: the new GID.
    [[nodiscard]] Result<QString> addUri(const QString &uri, const Options &options = {},
                                         std::optional<int> position = std::nullopt);
    // "aria2.addUri" with [magnet], then the options when there are any.
    [[nodiscard]] Result<QString> addMagnet(const QString &magnet, const Options &options = {});
    // "aria2.addTorrent" with the file in Base64; with options, then [] (no web seeds) and them.
    [[nodiscard]] Result<QString> addTorrent(const QByteArray &torrentData, const Options &options = {});
    // "aria2.tellStatus"; an empty key list asks for every key.
    [[nodiscard]] Result<DownloadStatus> tellStatus(const QString &gid, const QStringList &keys = {});
    // "aria2.changeOption"; the options object is sent even when empty.
    [[nodiscard]] Result<void> changeOption(const QString &gid, const Options &options);
    [[nodiscard]] Result<QList<DownloadStatus>> tellActive(const QStringList &keys = {});
    [[nodiscard]] Result<QList<DownloadStatus>> tellWaiting(int offset, int num, const QStringList &keys = {});
    [[nodiscard]] Result<QList<DownloadStatus>> tellStopped(int offset, int num, const QStringList &keys = {});
    // The result of "aria2.getVersion" as text (see jsonValueText).
    [[nodiscard]] Result<QString> getVersion();
    [[nodiscard]] Result<void> saveSession();
    [[nodiscard]] Result<void> forceShutdown();
    [[nodiscard]] Result<void> pause(const QString &gid);
    [[nodiscard]] Result<void> unpause(const QString &gid);
    [[nodiscard]] Result<void> forceRemove(const QString &gid);
    [[nodiscard]] Result<void> removeDownloadResult(const QString &gid);

    // One round trip of `method` with `params` (the token is put in front here); gives the
    // reply's "result". In order:
    // - any transport failure (refused, timed out, dropped): connectionRefused;
    // - no body, or a status outside 200..299: invalidResponse with the body, except that a 400
    //   reply whose body is a JSON-RPC error gives rpcError (aria2 answers its errors with 400);
    // - a body that is no JSON-RPC reply: DecodingError;
    // - an "error" member: rpcError with its code and message, also when a result is present;
    // - no "result", or null: invalidResponse with the body.
    [[nodiscard]] Result<QJsonValue> call(const QString &method, const QJsonArray &params);

private:
    [[nodiscard]] QJsonArray buildParams(const QJsonArray &params) const;
    [[nodiscard]] Result<QString> callForGid(const QString &method, const QJsonArray &params);
    [[nodiscard]] Result<void> callIgnoringResult(const QString &method, const QJsonArray &params);
    [[nodiscard]] Result<QList<DownloadStatus>> callForStatusList(const QString &method, const QJsonArray &params);

    const quint16 m_port;
    const QUrl m_endpoint;
    const std::unique_ptr<platform::HttpClient> m_http;
    mutable std::mutex m_lock;  // guards m_secret and m_requestId
    QString m_secret;
    qint64 m_requestId = 0;
    std::atomic<quint64> m_receivedBytes{0};
};

// The description of either kind of failure.
QString describe(const Aria2cRPCClient::Failure &failure);
// True for RPCError::connectionRefused: nothing answered, or not in time.
bool isConnectionRefused(const Aria2cRPCClient::Failure &failure);


// The text form of a JSON value as the version call reports it: strings between double quotes
// without escaping, integers in decimal, other numbers in their shortest form, true, false,
// null, and arrays and objects written out with "," between elements and no spaces.
QString jsonValueText(const QJsonValue &value);

QJsonObject toJson(const Aria2cRPCClient::FileInfo &file);
QJsonObject toJson(const Aria2cRPCClient::DownloadStatus &status);
// All five members are required strings; other keys (the URI list) are ignored.
std::expected<Aria2cRPCClient::FileInfo, Aria2cRPCClient::DecodingError> aria2FileInfoFromJson(const QJsonValue &value);
// The six required members must be strings; every member present (and not null) must have its
// type; other keys are ignored.
std::expected<Aria2cRPCClient::DownloadStatus, Aria2cRPCClient::DecodingError>
aria2DownloadStatusFromJson(const QJsonValue &value);

} // namespace tarvio
