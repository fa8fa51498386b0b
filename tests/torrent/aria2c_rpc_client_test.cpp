// The client's wire format and reply rules against a scripted server, and its records.
#include "torrent/aria2c_rpc_client.h"

#include "support/test_http_server.h"
#include "torrent/aria2c_test_environment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

namespace tarvio {
namespace {

using test::TestHttpServer;
using test::TestResponse;
using RPCError = Aria2cRPCClient::RPCError;

// Runs the real client over loopback against an HTTP server that answers /jsonrpc with the body a
// test gives it, then checks one of two ends: the envelope the server recorded, or the value or
// error the client returned. A test first scripts a reply, then makes the call, which returns only
// once it has its outcome, so the recorded request can be read straight after. The record tests at
// the end need no server: they feed JSON and text straight to the conversions, number accessors,
// equality and text output that the client's results rest on.
TestResponse jsonReply(int status, const QByteArray &body) {
    TestResponse response;
    response.status = status;
    response.body = body;
    response.contentType = "application/json-rpc";
    response.supportsRanges = false;
    return response;
}

// GoogleTest builds a new fixture for each test, so neither scripted replies nor recorded requests
// carry over from one test to the next.
class Aria2cRPCClientTest : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, so no client is built on the port of a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(m_server.start()); }

    // Reads the port at call time, so it needs the started server. Every call gives a client with
    // its own request counter, which is what lets a test expect the id "1" again.
    Aria2cRPCClient client(const QString &secret) { return Aria2cRPCClient(quint16(m_server.port()), secret); }

    // The reply stays in place for any number of requests until the next call replaces it. One
    // test scripts a single reply for all its calls, another swaps it before each.
    void reply(int status, const QByteArray &body) { m_server.serve(QStringLiteral("/jsonrpc"), jsonReply(status, body)); }

    // The envelope of the last request the server saw.
    QJsonObject lastEnvelope() const {
        const auto requests = m_server.requestsTo(QStringLiteral("/jsonrpc"));
        // With no request recorded, back() would be undefined. The empty object makes the caller's
        // comparisons fail instead.
        if (requests.empty())
            return {};
        return QJsonDocument::fromJson(requests.back().body).object();
    }

    TestHttpServer m_server;
};

// Compares the whole params array, because aria2 reads parameters by position: a missing
// placeholder or a misplaced token would shift every later argument. The single scripted reply
// does not fit the result type of every method called, so the results are thrown away and only the
// request counts.
TEST_F(Aria2cRPCClientTest, SendsOneJsonRpcPostWithTheTokenFirst) {
    reply(200, R"({"id":"1","jsonrpc":"2.0","result":"2089b05ecca3d829"})");
    // A small bencoded dictionary. The expected parameter is the standard base64 of these exact
    // bytes, so a client that altered or re-encoded the torrent would fail the comparison.
    const QByteArray torrent("d4:infod4:name1:xee");
    const QString base64 = QString::fromLatin1(torrent.toBase64());

    struct Case {
        const char *name;
        QString secret;
        // Takes the client as an argument because the loop makes a new one per case, with that
        // case's secret.
        std::function<void(Aria2cRPCClient &)> call;
        QString method;
        QJsonArray params;
    };
    const QString uri = QStringLiteral("http://127.0.0.1/a.bin");
    const Aria2cRPCClient::Options options{{QStringLiteral("dir"), QStringLiteral("/d")}};
    const QJsonObject optionsJson{{QStringLiteral("dir"), QStringLiteral("/d")}};
    const QString token = QStringLiteral("token:s3cret");
    // Optional arguments are left off the end but filled in when a later one is given. A position
    // of 0 without options becomes [token, [uri], {}, 0], the empty object holding the options'
    // place; options for a torrent become [token, base64, [], options], the empty array holding
    // the web seeds' place.
    const std::vector<Case> cases{
        {"no secret, no token", QString(), [&](auto &c) { (void)c.addUri(uri); }, "aria2.addUri",
         QJsonArray{QJsonArray{uri}}},
        {"version: the token alone", "s3cret", [&](auto &c) { (void)c.getVersion(); }, "aria2.getVersion",
         QJsonArray{token}},
        {"addUri, plain", "s3cret", [&](auto &c) { (void)c.addUri(uri); }, "aria2.addUri",
         QJsonArray{token, QJsonArray{uri}}},
        {"addUri, position without options", "s3cret", [&](auto &c) { (void)c.addUri(uri, {}, 0); }, "aria2.addUri",
         QJsonArray{token, QJsonArray{uri}, QJsonObject(), 0}},
        {"addUri, options", "s3cret", [&](auto &c) { (void)c.addUri(uri, options); }, "aria2.addUri",
         QJsonArray{token, QJsonArray{uri}, optionsJson}},
        {"addTorrent, plain", "s3cret", [&](auto &c) { (void)c.addTorrent(torrent); }, "aria2.addTorrent",
         QJsonArray{token, base64}},
        {"addTorrent, options after no web seeds", "s3cret", [&](auto &c) { (void)c.addTorrent(torrent, options); },
         "aria2.addTorrent", QJsonArray{token, base64, QJsonArray(), optionsJson}},
        {"tellStatus without keys", "s3cret", [&](auto &c) { (void)c.tellStatus(QStringLiteral("g1")); },
         "aria2.tellStatus", QJsonArray{token, QStringLiteral("g1")}},
        {"tellStatus with keys", "s3cret",
         [&](auto &c) { (void)c.tellStatus(QStringLiteral("g1"), {QStringLiteral("gid"), QStringLiteral("files")}); },
         "aria2.tellStatus", QJsonArray{token, QStringLiteral("g1"), QJsonArray{QStringLiteral("gid"), QStringLiteral("files")}}},
        {"tellActive without keys", "s3cret", [&](auto &c) { (void)c.tellActive(); }, "aria2.tellActive",
         QJsonArray{token}},
        {"tellStopped", "s3cret", [&](auto &c) { (void)c.tellStopped(0, 200); }, "aria2.tellStopped",
         QJsonArray{token, 0, 200}},
        {"changeOption, empty options still sent", "s3cret",
         [&](auto &c) { (void)c.changeOption(QStringLiteral("g1"), {}); }, "aria2.changeOption",
         QJsonArray{token, QStringLiteral("g1"), QJsonObject()}},
        {"removeDownloadResult", "s3cret", [&](auto &c) { (void)c.removeDownloadResult(QStringLiteral("g1")); },
         "aria2.removeDownloadResult", QJsonArray{token, QStringLiteral("g1")}},
    };

    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new client per case restarts the counter; a shared one would send "2" for the second
        // case and fail the id check below.
        Aria2cRPCClient rpc = client(testCase.secret);
        testCase.call(rpc);
        const QJsonObject envelope = lastEnvelope();
        EXPECT_EQ(envelope.value(QStringLiteral("jsonrpc")).toString(), QStringLiteral("2.0"));
        // Ids are strings, counted per client from 1.
        EXPECT_EQ(envelope.value(QStringLiteral("id")), QJsonValue(QStringLiteral("1")));
        EXPECT_EQ(envelope.value(QStringLiteral("method")).toString(), testCase.method);
        EXPECT_EQ(envelope.value(QStringLiteral("params")).toArray(), testCase.params)
            << QJsonDocument(envelope).toJson(QJsonDocument::Compact).toStdString();
        // The four members are the ones checked above. A fifth, such as a token outside params,
        // would fail here.
        EXPECT_EQ(envelope.size(), 4);
    }

    // The loop has sent requests by now, so back() has an element. Only the last case's request is
    // checked for its HTTP method and content type.
    const auto last = m_server.requestsTo(QStringLiteral("/jsonrpc")).back();
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.header("Content-Type").value_or(""), "application/json");
}

// Shows which failures the client tells apart: an error aria2 reported, a reply that cannot be
// used, and JSON that does not decode.
TEST_F(Aria2cRPCClientTest, MapsRepliesToResultsAndErrors) {
    struct Case {
        const char *name;
        int status;
        QByteArray body;
        std::optional<RPCError> rpcError;  // nothing: a decoding failure
        // Says whether the invalidResponse error keeps the raw reply. The result of the wrong type
        // gives the same kind of error as a missing result, but without the body.
        bool carriesBody = false;
    };
    const QByteArray errorBody = R"({"id":"1","jsonrpc":"2.0","error":{"code":1,"message":"GID 1 is not found"}})";
    // Two rows differ only in status: the same error body gives aria2's code 1 under 400 but an
    // unusable reply under 500. The expected errors leave the message empty because equality
    // ignores it.
    const std::vector<Case> cases{
        {"error beside a result wins", 200,
         R"({"id":"1","jsonrpc":"2.0","result":"abc","error":{"code":12,"message":"dup"}})",
         RPCError::rpcError(12, QString())},
        {"null result", 200, R"({"id":"1","jsonrpc":"2.0","result":null})", RPCError::invalidResponse(), true},
        {"no result", 200, R"({"id":"1","jsonrpc":"2.0"})", RPCError::invalidResponse(), true},
        {"status 500 with an error body", 500, errorBody, RPCError::invalidResponse(), true},
        {"aria2's 400 with an error body", 400, errorBody, RPCError::rpcError(1, QString())},
        {"400 without JSON", 400, "Bad Request", RPCError::invalidResponse(), true},
        {"result of the wrong type for an add", 200, R"({"id":"1","jsonrpc":"2.0","result":42})",
         RPCError::invalidResponse()},
        {"no JSON", 200, "<html>", std::nullopt},
        {"error without a message", 200, R"({"id":"1","jsonrpc":"2.0","error":{"code":1}})", std::nullopt},
        {"id that is a number", 200, R"({"id":1,"jsonrpc":"2.0","result":"abc"})", std::nullopt},
    };
    // One client serves all rows, so its ids count on while the scripted replies do not follow.
    // The 400 row still yields its error, which shows that the reply's id is not matched against
    // the request's.
    Aria2cRPCClient rpc = client(QStringLiteral("s"));
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        reply(testCase.status, testCase.body);
        const auto result = rpc.addUri(QStringLiteral("http://127.0.0.1/x"));
        // Must be fatal: reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(result.has_value());
        // The rows without an expected RPCError end here, since the code below dereferences it.
        if (!testCase.rpcError) {
            EXPECT_TRUE(std::holds_alternative<Aria2cRPCClient::DecodingError>(result.error()));
            continue;
        }
        const auto *error = std::get_if<RPCError>(&result.error());
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(*error, *testCase.rpcError);
        // Equality leaves the body out, so the check above would pass with any body; it has to be
        // compared separately.
        if (error->kind == RPCError::Kind::invalidResponse) {
            EXPECT_EQ(error->body, testCase.carriesBody ? std::optional(testCase.body) : std::nullopt);
        }
    }

    // Checks the message text, which the table cannot do through equality, and does so with
    // another method to show that pause reports aria2's errors the same way.
    reply(400, errorBody);
    const auto error = rpc.pause(QStringLiteral("0000000000000001"));
    ASSERT_FALSE(error);
    EXPECT_EQ(std::get<RPCError>(error.error()).message, QStringLiteral("GID 1 is not found"));
}

// Builds its client on a free port instead of the fixture's server, so the connection itself fails
// and no HTTP reply exists to interpret.
TEST_F(Aria2cRPCClientTest, NothingListeningIsConnectionRefusedAndStillCountsTheRequest) {
    const quint16 port = test::freeLoopbackPorts(1).at(0);
    Aria2cRPCClient rpc(port, QStringLiteral("s"));
    const auto started = std::chrono::steady_clock::now();
    const auto result = rpc.getVersion();
    // The refusal has to come back at once; a client that waited for a timeout of five seconds or
    // more would fail. The steady clock keeps changes of the system time out of the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(result);
    EXPECT_TRUE(isConnectionRefused(result.error()));
    // The counter moves when a request is made, not when a reply arrives, so a failed call uses up
    // its id.
    EXPECT_EQ(rpc.lastRequestId(), 1);
}

TEST_F(Aria2cRPCClientTest, DecodesStatusListsAndReportsBadOnesAsDecodingErrors) {
    // aria2 sends its numbers as strings, which the record keeps as text and the accessors turn
    // into integers. The second entry has the required members only, plus a null optional one.
    reply(200, R"({"id":"1","jsonrpc":"2.0","result":[
        {"gid":"a1","status":"active","totalLength":"100","completedLength":"40","downloadSpeed":"7",
         "uploadSpeed":"0","infoHash":"abcd","followedBy":["b2"],"numSeeders":"3","bittorrent":{},
         "files":[{"index":"1","path":"/d/x.bin","length":"100","completedLength":"40","selected":"true",
                   "uris":[{"uri":"http://h/x.bin","status":"used"}]}]},
        {"gid":"b2","status":"waiting","totalLength":"0","completedLength":"0","downloadSpeed":"0",
         "uploadSpeed":"0","errorMessage":null}]})");
    Aria2cRPCClient rpc = client(QStringLiteral("s"));
    const auto statuses = rpc.tellActive();
    ASSERT_TRUE(statuses) << describe(statuses.error()).toStdString();
    // Fatal, because at() below needs both entries to exist.
    ASSERT_EQ(statuses->size(), 2);
    const auto &first = statuses->at(0);
    EXPECT_EQ(first.completedBytes(), 40);
    EXPECT_EQ(first.speedBytes(), 7);
    EXPECT_EQ(first.followedBy, QStringList{QStringLiteral("b2")});
    ASSERT_TRUE(first.files);
    ASSERT_EQ(first.files->size(), 1);
    // The order is index, path, length, completed length, selected. The uris list of the reply has
    // no place in this record and is passed over.
    EXPECT_EQ(first.files->at(0), (Aria2cRPCClient::FileInfo{"1", "/d/x.bin", "100", "40", "true"}));
    EXPECT_EQ(first.files->at(0).fileIndex(), 1);
    EXPECT_EQ(first.files->at(0).fileLength(), 100);
    // Missing and null optional members are both absent.
    EXPECT_FALSE(statuses->at(1).files);
    EXPECT_FALSE(statuses->at(1).errorMessage);
    // The record writes back the keys it read.
    EXPECT_EQ(aria2DownloadStatusFromJson(toJson(first)), first);

    // Leaves out uploadSpeed alone. A missing required member makes the call an error, not a
    // shorter list or a zero speed.
    reply(200, R"({"id":"1","jsonrpc":"2.0","result":[{"gid":"a1","status":"active","totalLength":"1",
        "completedLength":"0","downloadSpeed":"0"}]})");
    const auto withoutUploadSpeed = rpc.tellActive();
    ASSERT_FALSE(withoutUploadSpeed);
    EXPECT_TRUE(std::holds_alternative<Aria2cRPCClient::DecodingError>(withoutUploadSpeed.error()));
}

TEST(Aria2cRPCRecords, StatusMembersOfWrongTypeFailToDecode) {
    const QJsonObject base{{"gid", "a"},           {"status", "active"}, {"totalLength", "1"},
                           {"completedLength", "0"}, {"downloadSpeed", "0"}, {"uploadSpeed", "0"}};
    // Proves that the base object decodes, so each failure below comes from the one member
    // changed.
    ASSERT_TRUE(aria2DownloadStatusFromJson(base));
    // A length given as the number 1 is refused, though "1" is accepted. The files row has the
    // right types but lacks "selected", so a file entry needs that member too.
    const std::vector<std::pair<QString, QJsonValue>> wrong{
        {"totalLength", 1},
        {"followedBy", "b"},
        {"followedBy", QJsonArray{1}},
        {"files", QJsonArray{QJsonObject{{"index", "1"}, {"path", "p"}, {"length", "1"}, {"completedLength", "1"}}}},
        {"infoHash", true},
    };
    for (const auto &[key, value] : wrong) {
        SCOPED_TRACE(key.toStdString());
        // A fresh copy per row keeps an earlier wrong value from causing the next failure.
        QJsonObject object = base;
        object.insert(key, value);
        EXPECT_FALSE(aria2DownloadStatusFromJson(object));
    }
}

TEST(Aria2cRPCRecords, ByteAccessorsReadOnlyPlainDecimalIntegers) {
    // The whole text must be a number within 64 bits, or the result is 0: "12abc" does not give
    // 12, and twenty nines give 0 and not the maximum. A leading sign is read, a leading space is
    // not.
    const std::vector<std::pair<QString, qint64>> cases{
        {"", 0},          {"12abc", 0}, {"99999999999999999999", 0}, {"+5", 5}, {"-1", -1},
        {" 5", 0},        {"+", 0},     {"9223372036854775807", 9223372036854775807LL},
        {"1048576", 1048576},
    };
    for (const auto &[text, expected] : cases) {
        SCOPED_TRACE(text.toStdString());
        Aria2cRPCClient::DownloadStatus status;
        status.totalLength = text;
        EXPECT_EQ(status.totalBytes(), expected);
        EXPECT_EQ((Aria2cRPCClient::FileInfo{text, {}, text, {}, {}}).fileLength(), expected);
    }
    // The index has a narrower range than the lengths: 99999999999 would fit 64 bits, yet it reads
    // as 0.
    EXPECT_EQ((Aria2cRPCClient::FileInfo{"99999999999", {}, {}, {}, {}}).fileIndex(), 0);
}

// An RPC error is compared by its code and a missing GID by the GID. Tests that care about a
// message or a body must therefore look at those members themselves.
TEST(Aria2cRPCRecords, ErrorEqualityIgnoresBodiesAndMessages) {
    EXPECT_EQ(RPCError::rpcError(12, "a"), RPCError::rpcError(12, "b"));
    EXPECT_NE(RPCError::rpcError(12, "a"), RPCError::rpcError(1, "a"));
    EXPECT_EQ(RPCError::invalidResponse(QByteArray("x")), RPCError::invalidResponse());
    EXPECT_EQ(RPCError::gidNotFound("g"), RPCError::gidNotFound("g"));
    EXPECT_NE(RPCError::gidNotFound("g"), RPCError::gidNotFound("h"));
    EXPECT_NE(RPCError::connectionRefused(), RPCError::invalidResponse());
    EXPECT_TRUE(RPCError::rpcError(1, "Unauthorized").description().endsWith(": Unauthorized"));
    EXPECT_TRUE(RPCError::gidNotFound("abc").description().endsWith(": abc"));
}

TEST(Aria2cRPCRecords, VersionTextWritesJsonWithoutEscaping) {
    const QJsonObject object{{"enabledFeatures", QJsonArray{"BitTorrent", "GZip"}},
                             {"n", 7},
                             {"x", 2.5},
                             {"ok", true},
                             {"none", QJsonValue()},
                             {"quote", "a\"b"}};
    // QJsonObject keeps its keys sorted, so the text follows that order and not the order of
    // insertion. The whole number 7 is written without a decimal part.
    EXPECT_EQ(jsonValueText(object),
              QStringLiteral(R"({"enabledFeatures":["BitTorrent","GZip"],"n":7,"none":null,"ok":true,"quote":"a"b","x":2.5})"));
}

} // namespace
} // namespace tarvio
