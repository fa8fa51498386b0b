/*
 * Carries out aria2 operations as blocking JSON-RPC round trips and turns the replies into typed
 * values. A public operation assembles its positional parameters and hands them to call(),
 * directly or through a helper that also checks the result's shape; call() adds the token, posts
 * the envelope and sorts the outcome into a value or a Failure. Status objects then pass through
 * Aria2ObjectReader, which remembers the first bad member. Concurrent calls share the HTTP client,
 * an atomic byte count, and the secret and request counter under m_lock, which is not held during
 * a request.
 */
#include "torrent/aria2c_rpc_client.h"

#include "platform/http_client.h"
#include "storage/localization.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaType>
#include <QVariant>

#include <array>
#include <limits>
#include <utility>

namespace tarvio {
namespace {

// Connecting has its own, shorter limit within the overall one. Running into either surfaces from
// call() as connectionRefused, like other transport failures.
constexpr int kConnectTimeoutMs = 30'000;
constexpr int kRequestTimeoutMs = 60'000;

using DecodingError = Aria2cRPCClient::DecodingError;
using RPCError = Aria2cRPCClient::RPCError;

// Empty values are sent as empty strings, not left out: aria2ProxyOptions depends on that to clear
// a proxy set earlier.
QJsonObject optionsObject(const Aria2cRPCClient::Options &options) {
    QJsonObject object;
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

// The array goes in as one nested parameter, so the keys "gid" and "status" become
// ["gid","status"]. Callers leave the parameter out when the list is empty.
QJsonArray keysArray(const QStringList &keys) {
    QJsonArray array;
    for (const QString &key : keys)
        array.append(key);
    return array;
}

// Qt keeps whole JSON numbers that fit 64 bits as integers and everything else as doubles.
bool isJsonInteger(const QJsonValue &value) {
    // isDouble() is true for 1 and for 1.5 alike; only the variant's type, LongLong or Double,
    // tells them apart.
    return value.isDouble() && value.toVariant().typeId() == QMetaType::LongLong;
}

// `expected` brings its own article ("a string"), as it lands right behind "is not". Both texts go
// in with one arg() call, so a "%2" inside the key is not taken for a placeholder.
DecodingError typeMismatch(const QString &key, const QString &expected) {
    return {QStringLiteral("aria2 reply: \"%1\" is not %2").arg(key, expected)};
}

// Reads the members of one aria2 object: required ones must be strings, optional ones may be
// missing or null but otherwise must have their type. The first problem is kept.
class Aria2ObjectReader {
public:
    // Holds the object by value, so the decoders can pass the temporary that value.toObject()
    // returns.
    explicit Aria2ObjectReader(const QJsonObject &object) : m_object(object) {}

    // Check this before using what was read: after a failure the readers hand out empty values
    // that look like real ones.
    [[nodiscard]] const std::optional<DecodingError> &error() const { return m_error; }

    // A null counts as a wrong type here, and an absent key gets its own text. Once an error is
    // stored, further reads return at once, so the first problem in reading order is the one
    // reported.
    QString requiredString(const QString &key) {
        if (m_error)
            return {};
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined()) {
            m_error = DecodingError{QStringLiteral("aria2 reply: \"%1\" is missing").arg(key)};
            return {};
        }
        if (!value.isString()) {
            m_error = typeMismatch(key, QStringLiteral("a string"));
            return {};
        }
        return value.toString();
    }

    // nullopt stands for an absent member as well as for a failed read; error() tells the two
    // apart.
    std::optional<QString> optionalString(const QString &key) {
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        if (!value->isString()) {
            m_error = typeMismatch(key, QStringLiteral("a string"));
            return std::nullopt;
        }
        return value->toString();
    }

    // All or nothing: ["a", 1] stores an error and gives no list, rather than one with just "a".
    // An empty array gives an empty list, which stays distinct from a missing key.
    std::optional<QStringList> optionalStringList(const QString &key) {
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        if (!value->isArray()) {
            m_error = typeMismatch(key, QStringLiteral("an array"));
            return std::nullopt;
        }
        QStringList list;
        for (const QJsonValue &element : value->toArray()) {
            if (!element.isString()) {
                m_error = typeMismatch(key, QStringLiteral("an array of strings"));
                return std::nullopt;
            }
            list.append(element.toString());
        }
        return list;
    }

    // aria2FileInfoFromJson reads each entry with a reader of its own, so its error has to be
    // copied into this one. The text then names the member of the file entry, not `key`.
    std::optional<QList<Aria2cRPCClient::FileInfo>> optionalFiles(const QString &key) {
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        if (!value->isArray()) {
            m_error = typeMismatch(key, QStringLiteral("an array"));
            return std::nullopt;
        }
        QList<Aria2cRPCClient::FileInfo> files;
        for (const QJsonValue &element : value->toArray()) {
            auto file = aria2FileInfoFromJson(element);
            if (!file) {
                m_error = file.error();
                return std::nullopt;
            }
            files.append(*file);
        }
        return files;
    }

private:
    // Also gives nothing after an earlier error, which keeps the optional readers from overwriting
    // it.
    std::optional<QJsonValue> present(const QString &key) const {
        if (m_error)
            return std::nullopt;
        const QJsonValue value = m_object.value(key);
        if (value.isUndefined() || value.isNull())
            return std::nullopt;
        return value;
    }

    QJsonObject m_object;
    std::optional<DecodingError> m_error;
};

// The reply envelope. "id" may be missing (it is never compared with ours); "result" null
// counts as missing; "error" needs both its code and its message.
struct RPCResponse {
    // Both members may be set, or neither; decodeResponse passes such replies on and call() judges
    // them.
    std::optional<QJsonValue> result;
    std::optional<RPCError> error;
};

// Checks the envelope and leaves the content of "result" to the caller. A malformed "error" fails
// the whole reply, even when a result stands beside it.
std::expected<RPCResponse, DecodingError> decodeResponse(const QByteArray &body) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return std::unexpected(DecodingError{QStringLiteral("aria2 reply is no JSON: %1").arg(parseError.errorString())});
    if (!document.isObject())
        return std::unexpected(DecodingError{QStringLiteral("aria2 reply is no JSON object")});
    const QJsonObject object = document.object();

    const QJsonValue id = object.value(QStringLiteral("id"));
    if (!id.isUndefined() && !id.isNull() && !id.isString())
        return std::unexpected(typeMismatch(QStringLiteral("id"), QStringLiteral("a string")));

    RPCResponse response;
    // value() gives Undefined for an absent key and Null for a written null. Both leave the
    // optional empty, so a `result` that is set is never null.
    const QJsonValue result = object.value(QStringLiteral("result"));
    if (!result.isUndefined() && !result.isNull())
        response.result = result;

    const QJsonValue error = object.value(QStringLiteral("error"));
    if (!error.isUndefined() && !error.isNull()) {
        if (!error.isObject())
            return std::unexpected(typeMismatch(QStringLiteral("error"), QStringLiteral("an object")));
        const QJsonObject detail = error.toObject();
        const QJsonValue code = detail.value(QStringLiteral("code"));
        const QJsonValue message = detail.value(QStringLiteral("message"));
        // Without this check toInteger() would turn a code such as 1.5 or "1" into its default of
        // 0, and callers would act on a code the daemon never sent.
        if (!isJsonInteger(code))
            return std::unexpected(typeMismatch(QStringLiteral("error.code"), QStringLiteral("an integer")));
        if (!message.isString())
            return std::unexpected(typeMismatch(QStringLiteral("error.message"), QStringLiteral("a string")));
        response.error = RPCError::rpcError(code.toInteger(), message.toString());
    }
    return response;
}

// Meant for readable text only; the JSON sent to the daemon is written by QJsonDocument.
QString quoted(const QString &text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

} // namespace

// --- Records ---

namespace {

// Links each State to aria2's word for it. The size is spelled out, so a new state needs an entry
// and a larger count; without the entry, state() gives nullopt for its word.
constexpr std::array<std::pair<Aria2cRPCClient::State, const char *>, 6> kStates{{
    {Aria2cRPCClient::State::active, "active"},
    {Aria2cRPCClient::State::waiting, "waiting"},
    {Aria2cRPCClient::State::paused, "paused"},
    {Aria2cRPCClient::State::error, "error"},
    {Aria2cRPCClient::State::complete, "complete"},
    {Aria2cRPCClient::State::removed, "removed"},
}};

} // namespace

// The match is exact, case included. For an unknown word is() is false for every State, which
// makes isUsable() true and isHeld() false.
std::optional<Aria2cRPCClient::State> Aria2cRPCClient::DownloadStatus::state() const {
    for (const auto &[known, text] : kStates) {
        if (status == QLatin1String(text))
            return known;
    }
    return std::nullopt;
}

// An unreadable text ends up as 0, the same as a real zero; where the difference matters, look at
// the text member itself.
qint64 Aria2cRPCClient::DownloadStatus::totalBytes() const { return parseAria2Integer(totalLength).value_or(0); }
qint64 Aria2cRPCClient::DownloadStatus::completedBytes() const {
    return parseAria2Integer(completedLength).value_or(0);
}
qint64 Aria2cRPCClient::DownloadStatus::speedBytes() const { return parseAria2Integer(downloadSpeed).value_or(0); }

// Like the other factories, sets just the members that belong to its kind and leaves the rest at
// their defaults.
RPCError RPCError::invalidResponse(std::optional<QByteArray> body) {
    RPCError error;
    error.kind = Kind::invalidResponse;
    error.body = std::move(body);
    return error;
}

RPCError RPCError::rpcError(qint64 code, QString message) {
    RPCError error;
    error.kind = Kind::rpcError;
    error.code = code;
    error.message = std::move(message);
    return error;
}

// The operations below do not give this kind for a GID the daemon does not know; they pass on the
// daemon's own error as rpcError.
RPCError RPCError::gidNotFound(QString gid) {
    RPCError error;
    error.kind = Kind::gidNotFound;
    error.gid = std::move(gid);
    return error;
}

// Works because connectionRefused is the default of `kind`; another default there would change
// what this returns.
RPCError RPCError::connectionRefused() { return {}; }

// For rpcError the text holds the daemon's message but not the code. The switch has no default
// branch, so a compiler can warn when a new kind lacks a case; the last return serves values
// outside the enum.
QString RPCError::description() const {
    switch (kind) {
    case Kind::invalidResponse:
        return L(QStringLiteral("aria2c.errorInvalidResponse"));
    case Kind::rpcError:
        return L(QStringLiteral("aria2c.errorRpc")) + QStringLiteral(": ") + message;
    case Kind::gidNotFound:
        return L(QStringLiteral("aria2c.errorGidNotFound")) + QStringLiteral(": ") + gid;
    case Kind::connectionRefused:
        return L(QStringLiteral("aria2c.errorConnectionRefused"));
    }
    return {};
}

// Within a kind, only the member that identifies the error counts. A new kind needs a case here,
// or two equal errors of it would reach the last return and compare unequal.
bool operator==(const RPCError &a, const RPCError &b) {
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case RPCError::Kind::rpcError:
        return a.code == b.code;
    case RPCError::Kind::gidNotFound:
        return a.gid == b.gid;
    case RPCError::Kind::invalidResponse:
    case RPCError::Kind::connectionRefused:
        return true;
    }
    return false;
}

// The generic lambda fits both alternatives because each has a description(); a type added to
// Failure needs one too.
QString describe(const Aria2cRPCClient::Failure &failure) {
    return std::visit([](const auto &error) { return error.description(); }, failure);
}

// For a DecodingError get_if gives a null pointer, hence false: the daemon did answer, only not as
// expected.
bool isConnectionRefused(const Aria2cRPCClient::Failure &failure) {
    const auto *error = std::get_if<RPCError>(&failure);
    return error && error->kind == RPCError::Kind::connectionRefused;
}


// Calls itself for the elements of arrays and objects. QJsonObject iterates its keys in sorted
// order, so {"b":[1,1.5],"a":null} comes out as {"a":null,"b":[1,1.5]}.
QString jsonValueText(const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::String:
        return quoted(value.toString());
    case QJsonValue::Double:
        // Integers skip the double path to keep every digit: 9007199254740993 would be rounded to
        // 9007199254740992 as a double.
        if (isJsonInteger(value))
            return QString::number(value.toInteger());
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Array: {
        QStringList parts;
        for (const QJsonValue &element : value.toArray())
            parts.append(jsonValueText(element));
        return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    case QJsonValue::Object: {
        QStringList parts;
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            parts.append(quoted(it.key()) + QLatin1Char(':') + jsonValueText(it.value()));
        return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("null");
}

QJsonObject toJson(const Aria2cRPCClient::FileInfo &file) {
    return QJsonObject{
        {QStringLiteral("index"), file.index},
        {QStringLiteral("path"), file.path},
        {QStringLiteral("length"), file.length},
        {QStringLiteral("completedLength"), file.completedLength},
        {QStringLiteral("selected"), file.selected},
    };
}

// Writes the same keys that aria2DownloadStatusFromJson reads, so a member added to one belongs in
// the other. An empty followedBy or files list is written as [], which keeps it apart from one
// that is not set.
QJsonObject toJson(const Aria2cRPCClient::DownloadStatus &status) {
    QJsonObject object{
        {QStringLiteral("gid"), status.gid},
        {QStringLiteral("status"), status.status},
        {QStringLiteral("totalLength"), status.totalLength},
        {QStringLiteral("completedLength"), status.completedLength},
        {QStringLiteral("downloadSpeed"), status.downloadSpeed},
        {QStringLiteral("uploadSpeed"), status.uploadSpeed},
    };
    // Leaves the key out for nullopt instead of writing null; an empty but present text is still
    // written.
    const auto putText = [&](const QString &key, const std::optional<QString> &value) {
        if (value)
            object.insert(key, *value);
    };
    putText(QStringLiteral("errorMessage"), status.errorMessage);
    putText(QStringLiteral("following"), status.following);
    if (status.followedBy)
        object.insert(QStringLiteral("followedBy"), QJsonArray::fromStringList(*status.followedBy));
    if (status.files) {
        QJsonArray files;
        for (const auto &file : *status.files)
            files.append(toJson(file));
        object.insert(QStringLiteral("files"), files);
    }
    putText(QStringLiteral("dir"), status.dir);
    putText(QStringLiteral("infoHash"), status.infoHash);
    putText(QStringLiteral("numSeeders"), status.numSeeders);
    putText(QStringLiteral("errorCode"), status.errorCode);
    return object;
}

std::expected<Aria2cRPCClient::FileInfo, DecodingError> aria2FileInfoFromJson(const QJsonValue &value) {
    if (!value.isObject())
        return std::unexpected(DecodingError{QStringLiteral("aria2 reply: a file entry is no object")});
    // Five reads and one check are enough: after the first failure the remaining reads return
    // empty strings, and the partly filled file is dropped.
    Aria2ObjectReader reader(value.toObject());
    Aria2cRPCClient::FileInfo file;
    file.index = reader.requiredString(QStringLiteral("index"));
    file.path = reader.requiredString(QStringLiteral("path"));
    file.length = reader.requiredString(QStringLiteral("length"));
    file.completedLength = reader.requiredString(QStringLiteral("completedLength"));
    file.selected = reader.requiredString(QStringLiteral("selected"));
    if (reader.error())
        return std::unexpected(*reader.error());
    return file;
}

std::expected<Aria2cRPCClient::DownloadStatus, DecodingError> aria2DownloadStatusFromJson(const QJsonValue &value) {
    if (!value.isObject())
        return std::unexpected(DecodingError{QStringLiteral("aria2 reply: a status is no object")});
    // The order of the reads decides which problem is reported when there are several. As for a
    // file entry, the error is checked once at the end and a partly filled status never leaves
    // this function.
    Aria2ObjectReader reader(value.toObject());
    Aria2cRPCClient::DownloadStatus status;
    status.gid = reader.requiredString(QStringLiteral("gid"));
    status.status = reader.requiredString(QStringLiteral("status"));
    status.totalLength = reader.requiredString(QStringLiteral("totalLength"));
    status.completedLength = reader.requiredString(QStringLiteral("completedLength"));
    status.downloadSpeed = reader.requiredString(QStringLiteral("downloadSpeed"));
    status.uploadSpeed = reader.requiredString(QStringLiteral("uploadSpeed"));
    status.errorMessage = reader.optionalString(QStringLiteral("errorMessage"));
    status.following = reader.optionalString(QStringLiteral("following"));
    status.followedBy = reader.optionalStringList(QStringLiteral("followedBy"));
    status.files = reader.optionalFiles(QStringLiteral("files"));
    status.dir = reader.optionalString(QStringLiteral("dir"));
    status.infoHash = reader.optionalString(QStringLiteral("infoHash"));
    status.numSeeders = reader.optionalString(QStringLiteral("numSeeders"));
    status.errorCode = reader.optionalString(QStringLiteral("errorCode"));
    if (reader.error())
        return std::unexpected(*reader.error());
    return status;
}

// --- Client ---

Aria2cRPCClient::Aria2cRPCClient(quint16 port, QString secret)
    : m_port(port),
      m_endpoint(QStringLiteral("http://127.0.0.1:%1/jsonrpc").arg(port)),
      m_http(std::make_unique<platform::HttpClient>()),
      m_secret(std::move(secret)) {}

// Defined here, not in the header, because destroying m_http needs the complete HttpClient, which
// the header only forward-declares.
Aria2cRPCClient::~Aria2cRPCClient() = default;

// Returns a copy made under the lock, so a setSecret() from another thread cannot change the text
// while the caller uses it.
QString Aria2cRPCClient::secret() const {
    std::lock_guard lock(m_lock);
    return m_secret;
}

// Takes effect for requests whose parameters are built afterwards; one already under way keeps the
// old token.
void Aria2cRPCClient::setSecret(QString secret) {
    std::lock_guard lock(m_lock);
    m_secret = std::move(secret);
}

// With other threads calling, the number may be outdated by the time it is returned.
qint64 Aria2cRPCClient::lastRequestId() const {
    std::lock_guard lock(m_lock);
    return m_requestId;
}

// The token has to be the first parameter, before the method's own: ["abc"] with the secret "s"
// becomes ["token:s","abc"].
QJsonArray Aria2cRPCClient::buildParams(const QJsonArray &params) const {
    // secret() locks m_lock, which is not recursive, so calling this function with the lock held
    // would deadlock.
    const QString token = secret();
    if (token.isEmpty())
        return params;
    QJsonArray withToken{QStringLiteral("token:") + token};
    for (const QJsonValue &param : params)
        withToken.append(param);
    return withToken;
}

Aria2cRPCClient::Result<QJsonValue> Aria2cRPCClient::call(const QString &method, const QJsonArray &params) {
    qint64 id = 0;
    {
        // The lock covers the increment only. It must be released before buildParams() takes it
        // again, and holding it through the request would make parallel calls wait for each other.
        // The first id is 1, and a failed call uses up its id too.
        std::lock_guard lock(m_lock);
        id = ++m_requestId;
    }
    const QJsonObject envelope{
        {QStringLiteral("jsonrpc"), QStringLiteral("2.0")},
        {QStringLiteral("id"), QString::number(id)},
        {QStringLiteral("method"), method},
        {QStringLiteral("params"), buildParams(params)},
    };

    platform::HttpRequest request;
    request.url = m_endpoint;
    request.method = "POST";
    platform::setHeader(request.headers, "Content-Type", "application/json");
    request.body = QJsonDocument(envelope).toJson(QJsonDocument::Compact);
    // The idle limit equals the total one, so a daemon that is slow to answer is given the full
    // time before the call is abandoned.
    request.connectTimeoutMs = kConnectTimeoutMs;
    request.idleTimeoutMs = kRequestTimeoutMs;
    request.totalTimeoutMs = kRequestTimeoutMs;
    // The daemon lives on the loopback interface; an answer that points elsewhere is not its.
    request.followRedirects = false;

    const platform::HttpResult result = m_http->perform(request);
    // Counted before any check, so the bodies of error replies are included. The counter is atomic
    // because several calls may add to it at once.
    m_receivedBytes += quint64(result.body.size());
    if (!result.ok())
        return std::unexpected(RPCError::connectionRefused());
    if (!result.isSuccessStatus()) {
        // aria2 sends every JSON-RPC error (an unknown GID, a wrong token, a duplicate
        // torrent) with status 400; its code is what callers act on.
        if (result.status == 400) {
            // A 400 whose body does not decode, or holds no "error", falls through to
            // invalidResponse below, which keeps the body for the caller.
            const auto response = decodeResponse(result.body);
            if (response && response->error)
                return std::unexpected(*response->error);
        }
        return std::unexpected(RPCError::invalidResponse(result.body));
    }

    // With a success status an undecodable body is reported as a DecodingError, unlike the 400
    // case above.
    auto response = decodeResponse(result.body);
    if (!response)
        return std::unexpected(response.error());
    // Tested before the result, so a reply that carries both members is a failure.
    if (response->error)
        return std::unexpected(*response->error);
    if (!response->result)
        return std::unexpected(RPCError::invalidResponse(result.body));
    return *response->result;
}

// For methods that answer with a GID. A result of another type gives invalidResponse without a
// body, as call() hands back only the decoded value.
Aria2cRPCClient::Result<QString> Aria2cRPCClient::callForGid(const QString &method, const QJsonArray &params) {
    auto result = call(method, params);
    if (!result)
        return std::unexpected(result.error());
    if (!result->isString())
        return std::unexpected(RPCError::invalidResponse());
    return result->toString();
}

// For methods whose answer says no more than that the daemon took the request. The result may have
// any type, but call() still insists that there is one.
Aria2cRPCClient::Result<void> Aria2cRPCClient::callIgnoringResult(const QString &method, const QJsonArray &params) {
    auto result = call(method, params);
    if (!result)
        return std::unexpected(result.error());
    return {};
}

// An empty array is a success with an empty list.
Aria2cRPCClient::Result<QList<Aria2cRPCClient::DownloadStatus>>
Aria2cRPCClient::callForStatusList(const QString &method, const QJsonArray &params) {
    auto result = call(method, params);
    if (!result)
        return std::unexpected(result.error());
    if (!result->isArray())
        return std::unexpected(DecodingError{QStringLiteral("aria2 reply: the status list is no array")});
    QList<DownloadStatus> statuses;
    // One bad element fails the whole call, so callers never get a list with entries silently
    // missing.
    for (const QJsonValue &element : result->toArray()) {
        auto status = aria2DownloadStatusFromJson(element);
        if (!status)
            return std::unexpected(status.error());
        statuses.append(std::move(*status));
    }
    return statuses;
}

// Parameters are told apart by place, so a position without options needs {} in the options'
// place: position 0 alone gives [[uri],{},0].
Aria2cRPCClient::Result<QString> Aria2cRPCClient::addUri(const QString &uri, const Options &options,
                                                         std::optional<int> position) {
    QJsonArray params{QJsonArray{uri}};
    if (!options.isEmpty())
        params.append(optionsObject(options));
    else if (position)
        params.append(QJsonObject());
    // Tests whether a position was given, not its value, so 0 is sent as well.
    if (position)
        params.append(*position);
    return callForGid(QStringLiteral("aria2.addUri"), params);
}

// Uses the same method as addUri, without a position. The array around the link is required, since
// aria2.addUri takes a list of URIs.
Aria2cRPCClient::Result<QString> Aria2cRPCClient::addMagnet(const QString &magnet, const Options &options) {
    QJsonArray params{QJsonArray{magnet}};
    if (!options.isEmpty())
        params.append(optionsObject(options));
    return callForGid(QStringLiteral("aria2.addUri"), params);
}

// JSON cannot carry raw bytes, hence the Base64 text; it is pure ASCII, so the Latin-1 conversion
// loses nothing.
Aria2cRPCClient::Result<QString> Aria2cRPCClient::addTorrent(const QByteArray &torrentData, const Options &options) {
    QJsonArray params{QString::fromLatin1(torrentData.toBase64())};
    if (!options.isEmpty()) {
        // Options are the third parameter of aria2.addTorrent, so the list of URIs before them has
        // to be present, even if empty.
        params.append(QJsonArray());
        params.append(optionsObject(options));
    }
    return callForGid(QStringLiteral("aria2.addTorrent"), params);
}

// The first six are those aria2DownloadStatusFromJson requires. Dropping one here would make every
// status asked for with this list fail to decode.
QStringList Aria2cRPCClient::statusKeys() {
    return {QStringLiteral("gid"),          QStringLiteral("status"),        QStringLiteral("totalLength"),
            QStringLiteral("completedLength"), QStringLiteral("downloadSpeed"), QStringLiteral("uploadSpeed"),
            QStringLiteral("errorMessage"), QStringLiteral("errorCode"),     QStringLiteral("following"),
            QStringLiteral("followedBy"),   QStringLiteral("dir"),           QStringLiteral("infoHash"),
            QStringLiteral("numSeeders")};
}

// statusKeys() builds a new list on each call, so appending to it leaves the shorter list
// unchanged.
QStringList Aria2cRPCClient::statusKeysWithFiles() { return statusKeys() << QStringLiteral("files"); }

// A key list of the caller's own must hold the six required members too: asking for "gid" alone
// would end in a DecodingError, although the daemon answered correctly.
Aria2cRPCClient::Result<Aria2cRPCClient::DownloadStatus> Aria2cRPCClient::tellStatus(const QString &gid,
                                                                                    const QStringList &keys) {
    QJsonArray params{gid};
    if (!keys.isEmpty())
        params.append(keysArray(keys));
    auto result = call(QStringLiteral("aria2.tellStatus"), params);
    if (!result)
        return std::unexpected(result.error());
    auto status = aria2DownloadStatusFromJson(*result);
    if (!status)
        return std::unexpected(status.error());
    return std::move(*status);
}

// The reply does not show the resulting options; success means that the daemon accepted the
// change.
Aria2cRPCClient::Result<void> Aria2cRPCClient::changeOption(const QString &gid, const Options &options) {
    return callIgnoringResult(QStringLiteral("aria2.changeOption"), QJsonArray{gid, optionsObject(options)});
}

// Takes no range, unlike the two calls below, so the key list is the first parameter here.
Aria2cRPCClient::Result<QList<Aria2cRPCClient::DownloadStatus>> Aria2cRPCClient::tellActive(const QStringList &keys) {
    QJsonArray params;
    if (!keys.isEmpty())
        params.append(keysArray(keys));
    return callForStatusList(QStringLiteral("aria2.tellActive"), params);
}

// Offset and num go out unchecked, ahead of the keys. At most one window of the queue comes back,
// so a full window may mean that there are more entries to ask for.
Aria2cRPCClient::Result<QList<Aria2cRPCClient::DownloadStatus>> Aria2cRPCClient::tellWaiting(int offset, int num,
                                                                                            const QStringList &keys) {
    QJsonArray params{offset, num};
    if (!keys.isEmpty())
        params.append(keysArray(keys));
    return callForStatusList(QStringLiteral("aria2.tellWaiting"), params);
}

// Same parameters as tellWaiting, applied to the downloads aria2 no longer runs: finished, failed
// or removed ones.
Aria2cRPCClient::Result<QList<Aria2cRPCClient::DownloadStatus>> Aria2cRPCClient::tellStopped(int offset, int num,
                                                                                            const QStringList &keys) {
    QJsonArray params{offset, num};
    if (!keys.isEmpty())
        params.append(keysArray(keys));
    return callForStatusList(QStringLiteral("aria2.tellStopped"), params);
}

// The daemon answers with an object, not a plain version string, so the whole object is written
// out as text.
Aria2cRPCClient::Result<QString> Aria2cRPCClient::getVersion() {
    auto result = call(QStringLiteral("aria2.getVersion"), {});
    if (!result)
        return std::unexpected(result.error());
    return jsonValueText(*result);
}

Aria2cRPCClient::Result<void> Aria2cRPCClient::saveSession() {
    return callIgnoringResult(QStringLiteral("aria2.saveSession"), {});
}

// Success means that the daemon answered, not that its process has ended; whoever needs it gone
// has to wait for the process itself.
Aria2cRPCClient::Result<void> Aria2cRPCClient::forceShutdown() {
    return callIgnoringResult(QStringLiteral("aria2.forceShutdown"), {});
}

// Success means that the request was taken; read the state the download has reached with
// tellStatus.
Aria2cRPCClient::Result<void> Aria2cRPCClient::pause(const QString &gid) {
    return callIgnoringResult(QStringLiteral("aria2.pause"), QJsonArray{gid});
}

Aria2cRPCClient::Result<void> Aria2cRPCClient::unpause(const QString &gid) {
    return callIgnoringResult(QStringLiteral("aria2.unpause"), QJsonArray{gid});
}

// The download's entry stays in aria2's stopped list as "removed" until removeDownloadResult
// clears it.
Aria2cRPCClient::Result<void> Aria2cRPCClient::forceRemove(const QString &gid) {
    return callIgnoringResult(QStringLiteral("aria2.forceRemove"), QJsonArray{gid});
}

// Works on stopped downloads only, so one that is still running or queued has to go through
// forceRemove first.
Aria2cRPCClient::Result<void> Aria2cRPCClient::removeDownloadResult(const QString &gid) {
    return callIgnoringResult(QStringLiteral("aria2.removeDownloadResult"), QJsonArray{gid});
}

} // namespace tarvio
