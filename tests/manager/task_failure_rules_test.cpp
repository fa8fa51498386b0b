// What an engine's failure means for its task: retried or not, only with a fresh stream address
// or not, and the reason the user reads, from the failure's code and HTTP status alone.
#include "manager/planners/task_failure_rules.h"

#include "engines/download_error.h"
#include "engines/fragment_error.h"
#include "manager/records/task_failure_reasons.h"
#include "platform/settings_store.h"
#include "storage/localization.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarvio {
namespace {

using Code = EngineFailure::Code;

// Decodes a literal as UTF-8, which the Chinese texts in the tables below need to compare equal to
// what the localization returns.
QString u8(const char *text) { return QString::fromUtf8(text); }

// Builds a failure by hand, for codes and statuses tested without an engine's own error type. The
// third member stays empty, and a status of 0 means that the server's status is not known, as in
// the row "status not named".
EngineFailure failure(Code code, QString message, int status = 0) { return {code, std::move(message), {}, status}; }

// Rows come from two sources: errors turned into an EngineFailure by engineFailure, and failures
// made by hand. Both go through the same decide call, so a row fails if either the conversion or
// the rule changes. Neighbouring statuses are kept apart on purpose: 404 and 410 share a reason,
// but only 410 is retried; 403 and 401 share one too, but only 403 is.
TEST(TaskFailureRules, EachCodeAndStatusDecidesTheRetryAndTheReason) {
    // Folds the two flags of a decision into one column. "no" expects neither flag, "yes" expects
    // a retry with the old address, and "fresh" expects both flags. A decision that asks for a
    // fresh address without a retry matches none of them and fails in any row.
    enum Retry { no, yes, fresh };
    // Rows fill these fields by position, so a new field belongs at the end with a default, or
    // every row has to change.
    struct Case {
        const char *name;
        EngineFailure failure;
        Retry retry;
        // Compared as a key and not as text, so the table holds whatever language is set.
        const char *key;
        // What the reason's text is filled with. Statuses with a reason of their own pass only the
        // number, so 429 gives "429"; the others fall back to failure.httpStatus and pass the
        // whole message, so 408 gives "HTTP 408".
        QStringList arguments;
        // The engine's own words where they are no text of ours: kept apart from the reason.
        QString technical = {};
    };
    // One marker text serves many rows, so the place where it turns up shows where decide puts the
    // engine's words: in the arguments for a failed tool, in the technical part for a lost
    // connection.
    const QString text = u8("what the engine said");
    // The full-disk rows look up their expected cause with L while the table is built. That agrees
    // with the decision because this test never changes the language in between.
    const Case cases[] = {
        // As the engines report them.
        {"ranged 404", engineFailure(DownloadError::httpError(404)), no, "failure.httpNotFound", {u8("404")}},
        {"ranged 503", engineFailure(DownloadError::httpError(503)), yes, "failure.httpServer", {u8("503")}},
        {"ranged 403", engineFailure(DownloadError::httpError(403)), fresh, "failure.httpDenied", {u8("403")}},
        {"fragment 500", engineFailure(FragmentFailure{FragmentError::httpError(500, 7)}, {}), yes,
         "failure.httpServer", {u8("500")}},
        {"fragment 404", engineFailure(FragmentFailure{FragmentError::httpError(404, 7)}, {}), no,
         "failure.httpNotFound", {u8("404")}},
        {"lost connection", engineFailure(TransferError{platform::HttpError::Transport, text}), yes,
         "failure.network.connectionLost", {}, text},
        {"refused connection", engineFailure(TransferError{platform::HttpError::ConnectFailed, text}), yes,
         "failure.network.cannotConnect", {}, text},
        {"unknown host", engineFailure(TransferError{platform::HttpError::ResolveFailed, text}), yes,
         "failure.network.hostNotFound", {}, text},
        {"TLS", engineFailure(TransferError{platform::HttpError::TlsFailed, text}), yes, "failure.network.tls", {},
         text},
        {"fragment refused connection",
         engineFailure(FragmentFailure{TransferError{platform::HttpError::ConnectFailed, text}}, {}), yes,
         "failure.network.cannotConnect", {}, text},
        {"throttled", engineFailure(DownloadError::throttled()), yes, "error.throttled", {}},
        {"size changed", engineFailure(DownloadError::sizeChanged(10, 20)), fresh, "failure.sizeChanged", {}},
        {"short body", engineFailure(DownloadError::retryNeeded(text)), yes, "failure.incomplete", {}, text},
        {"unwritable output", engineFailure(FileSystemError{text}), no, "failure.fileSystem", {text}},
        {"full disk", engineFailure(outputFileWriteFailed(ENOSPC)), no, "failure.fileSystem",
         {L(u8("error.writeCause.noSpace"))}},
        {"full disk, fragments", engineFailure(FragmentFailure{outputFileWriteFailed(ENOSPC)}, {}), no,
         "failure.fileSystem", {L(u8("error.writeCause.noSpace"))}},
        {"unusable URL", engineFailure(DownloadError::invalidUrl()), no, "failure.invalidInput",
         {DownloadError::invalidUrl().description()}},
        // Refusals that no retry changes, as the HTTP client tells them.
        {"too many redirects", engineFailure(TransferError{platform::HttpError::TooManyRedirects, text}), no,
         "failure.redirects", {}, text},
        {"head over the limit", engineFailure(TransferError{platform::HttpError::HeadersTooLarge, text}), no,
         "failure.badResponse", {}, text},
        {"answer that is no HTTP", engineFailure(TransferError{platform::HttpError::BadResponse, text}), no,
         "failure.badResponse", {}, text},
        {"redirect to a local file", engineFailure(TransferError{platform::HttpError::InvalidRequest, text}), no,
         "failure.invalidInput", {text}},
        {"fragment redirect loop",
         engineFailure(FragmentFailure{TransferError{platform::HttpError::TooManyRedirects, text}}, {}), no,
         "failure.redirects", {}, text},
        {"idle time-out", engineFailure(TransferError{platform::HttpError::IdleTimeout, text}), yes,
         "failure.network.timedOut", {}, text},
        // Statuses.
        {"410", failure(Code::httpStatus, u8("HTTP 410"), 410), fresh, "failure.httpNotFound", {u8("410")}},
        {"401", failure(Code::httpStatus, u8("HTTP 401"), 401), no, "failure.httpDenied", {u8("401")}},
        {"408", failure(Code::httpStatus, u8("HTTP 408"), 408), yes, "failure.httpStatus", {u8("HTTP 408")}},
        {"429", failure(Code::httpStatus, u8("HTTP 429"), 429), yes, "failure.httpBusy", {u8("429")}},
        {"599", failure(Code::httpStatus, u8("HTTP 599"), 599), yes, "failure.httpServer", {u8("599")}},
        {"416", failure(Code::httpStatus, u8("HTTP 416"), 416), no, "failure.httpStatus", {u8("HTTP 416")}},
        {"400", failure(Code::httpStatus, u8("HTTP 400"), 400), no, "failure.httpStatus", {u8("HTTP 400")}},
        {"status not named", failure(Code::httpStatus, text), yes, "failure.httpStatus", {text}},
        // The other codes.
        {"invalid input", failure(Code::invalidInput, text), no, "failure.invalidInput", {text}},
        {"bad media", failure(Code::badMedia, text), yes, "failure.badMedia", {text}},
        {"tool missing", failure(Code::toolMissing, text), no, "failure.toolMissing", {text}},
        {"tool failed", failure(Code::toolFailed, text), yes, "failure.toolFailed", {text}},
        {"daemon", failure(Code::daemon, text), yes, "failure.daemon", {text}},
        {"port taken", failure(Code::daemonPortTaken, u8("6800")), no, "failure.daemonPortTaken", {u8("6800")}},
        {"rpc", failure(Code::rpc, text), yes, "failure.rpc", {text}},
        {"torrent", failure(Code::torrent, text), yes, "failure.torrent", {text}},
        {"unsupported plan", failure(Code::unsupportedPlan, text), no, "failure.unsupportedPlan", {text}},
        // The words of a message never decide: a 404 that speaks of a timeout is still a 404,
        // a network failure that speaks of a missing file is still retried.
        {"404 with other words", failure(Code::httpStatus, u8("connection timed out"), 404), no,
         "failure.httpNotFound", {u8("404")}},
        {"network with other words", failure(Code::network, u8("404 not found, permission denied")), yes,
         "failure.network", {}, u8("404 not found, permission denied")},
        // A silent engine: its code says what went wrong, or the generic reason says it failed.
        {"no message", failure(Code::network, u8("  \n")), yes, "failure.network", {}},
        {"silent helper", failure(Code::toolFailed, u8("  \n")), yes, "error.user.downloadGeneric", {}},
    };
    // Only EXPECT checks are used in the loop, so one wrong row does not hide the rows after it;
    // the trace adds the row's name to each message.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const FailureDecision decision = TaskFailureRules::decide(c.failure);
        // For 403 both comparisons are true, for 503 only this one is, and for 404 neither is.
        EXPECT_EQ(decision.retry, c.retry != no);
        EXPECT_EQ(decision.needsFreshAddress, c.retry == fresh);
        EXPECT_EQ(decision.reason.key, u8(c.key));
        // The size-changed text names both sizes; only its presence matters here.
        if (c.failure.code != Code::sizeChanged)
            EXPECT_EQ(decision.reason.arguments, c.arguments);
        else
            EXPECT_EQ(decision.reason.arguments.size(), 1);
        // Checked in every row, also where the table leaves the field out. This catches engine
        // words that land in both places: "tool missing" must carry its text in the arguments and
        // nothing here. In "no message" the white space must be trimmed away and not kept as a
        // technical note.
        EXPECT_EQ(decision.reason.technical, c.technical);
        // Every key has its text.
        EXPECT_NE(L(decision.reason.key), decision.reason.key);
    }
}

// What a row says of an attempt that is tried again: short, the server's status as "HTTP n", in
// the language the user reads.
TEST(TaskFailureRules, ARetryIsToldShortInEitherLanguage) {
    // The settings store is shared by the whole process, and the language is read from it. The
    // current one is kept to be put back at the end, and a store in memory takes its place so that
    // switching languages here does not write to the real settings.
    const auto previous = platform::SettingsStore::shared();
    platform::SettingsStore::setShared(platform::makeMemorySettingsStore());
    // Here the rows expect finished text and not keys, because the wording itself is under test.
    // The fragment row also shows that the fragment's number, 4, stays out of the text: only "HTTP
    // 503" is told.
    const struct {
        const char *name;
        EngineFailure failure;
        const char *english;
        const char *chinese;
    } cases[] = {
        {"404", engineFailure(DownloadError::httpError(404)), "HTTP 404", "HTTP 404"},
        {"fragment 503", engineFailure(FragmentFailure{FragmentError::httpError(503, 4)}, {}), "HTTP 503", "HTTP 503"},
        {"dropped connection", engineFailure(TransferError{platform::HttpError::Transport, u8("closed")}),
         "connection lost", "连接中断"},
        {"refused connection", engineFailure(TransferError{platform::HttpError::ConnectFailed, u8("refused")}),
         "cannot connect", "无法连接"},
        {"network of no known kind", failure(Code::network, u8("lost")), "network problem", "网络问题"},
        {"short body", engineFailure(DownloadError::retryNeeded(u8("short"))), "transfer cut short", "传输中断"},
        {"throttled", engineFailure(DownloadError::throttled()), "server throttling", "服务器限速"},
        {"bad key", engineFailure(FragmentFailure{FragmentError::invalidKeyLength(17)}, {}), "unreadable stream data",
         "流数据无法读取"},
        {"status not named", failure(Code::httpStatus, u8("HTTP ?")), "download error", "下载出错"},
        {"helper program", failure(Code::toolFailed, u8("exit 1")), "download error", "下载出错"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The reason is made once, before either language is set, and then read in both. It must
        // therefore look its words up when text() is called; a reason that stored finished words
        // would fail for one of the two languages.
        const TaskFailureReason reason = TaskFailureRules::retryReason(c.failure);
        for (const auto &[language, expected] : {std::pair{"en", c.english}, std::pair{"zh-Hans", c.chinese}}) {
            // Has to come before text(), which reads the language at the moment of the call.
            platform::SettingsStore::shared()->setValue(u8("interfaceLanguage"), u8(language));
            // The trace names only the row, so the language is added to the message by hand.
            EXPECT_EQ(reason.text(), u8(expected)) << language;
        }
    }
    // Reached even when a check above fails, because EXPECT does not leave the test. An ASSERT in
    // the loop would return before this line and leave the memory store in place for the tests
    // that follow.
    platform::SettingsStore::setShared(previous);
}

// Two limits apply to the engine's words: only the first line is kept, with the space around it
// trimmed, and a line that is too long is cut to 300 characters, the ellipsis included.
TEST(TaskFailureRules, AReasonKeepsOneShortLineOfTheEnginesText) {
    // 400 characters without a break, so that only the length limit can shorten it.
    const QString longLine(400, QLatin1Char('x'));
    const FailureDecision decision =
        TaskFailureRules::decide(failure(Code::toolFailed, u8("  first line  \nsecond line")));
    EXPECT_EQ(decision.reason.arguments, QStringList{u8("first line")});
    const QStringList cut = TaskFailureRules::decide(failure(Code::toolFailed, longLine)).reason.arguments;
    // Stops the test here if the list is empty, since first() may not be called on an empty list.
    ASSERT_EQ(cut.size(), 1);
    // U+2026 is a single QChar, so a cut line has room for 299 characters of the engine's text
    // before it.
    EXPECT_EQ(cut.first().size(), 300);
    EXPECT_TRUE(cut.first().endsWith(QChar(0x2026)));
}

// A full disk reads as what could not be written and why, each said once, in the language the
// user reads; never as a chain of wrapped error texts.
TEST(TaskFailureRules, AFullDiskNamesItsCauseOnceInEitherLanguage) {
    const auto previous = platform::SettingsStore::shared();
    platform::SettingsStore::setShared(platform::makeMemorySettingsStore());
    const struct {
        const char *language;
        const char *expected;
    } cases[] = {
        {"en", "The file could not be written: no space is left on the disk"},
        {"zh-Hans", "无法写入文件：磁盘空间已满"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.language);
        // Set before the failures are made and decided. The cause travels inside the reason as an
        // argument that is already text, so a later switch could not translate it.
        platform::SettingsStore::shared()->setValue(u8("interfaceLanguage"), u8(c.language));
        // The same write error goes in bare and wrapped as a fragment failure. Both must give the
        // identical sentence, so the wrapper may not add words of its own.
        for (const EngineFailure &failure : {engineFailure(outputFileWriteFailed(ENOSPC)),
                                             engineFailure(FragmentFailure{outputFileWriteFailed(ENOSPC)}, {})})
            EXPECT_EQ(TaskFailureRules::decide(failure).reason.text(), u8(c.expected));
    }
    platform::SettingsStore::setShared(previous);
}

// The kind of error picks the key, and the words only go along. A network error and a login code
// have their own keys; any other parse error with words gives failure.refreshParse, and one
// without words, or a cancelled parse, gives failure.noFreshLink. The two "Sign in" rows carry the
// same words and differ only in the code.
TEST(TaskFailureReasons, AFailedFreshParseIsToldByItsKind) {
    const struct {
        const char *name;
        SiteParseError error;
        const char *key;
        const char *technical;
    } cases[] = {
        {"network", VideoError::network(u8("timed out\nmore")), "failure.network", "timed out"},
        {"login", VideoError::parse(u8("ERROR: Sign in to confirm"), UserFacingErrorCode::loginRequired),
         "error.user.loginRequired", "ERROR: Sign in to confirm"},
        // The code says what the trouble is, never the words.
        {"words without a code", VideoError::parse(u8("ERROR: Sign in to confirm")), "failure.refreshParse",
         "ERROR: Sign in to confirm"},
        {"parse", VideoError::parse(u8("ERROR: no video in this page")), "failure.refreshParse",
         "ERROR: no video in this page"},
        {"silent", VideoError::parse(QString()), "failure.noFreshLink", ""},
        {"cancelled", ParseCancellationError{}, "failure.noFreshLink", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const TaskFailureReason reason = TaskFailureReasons::refreshFailed(c.error);
        EXPECT_EQ(reason.key, u8(c.key));
        // The parser's words never enter the sentence the user reads. Their first line goes to the
        // technical part instead: "timed out\nmore" leaves "timed out".
        EXPECT_EQ(reason.arguments, QStringList());
        EXPECT_EQ(reason.technical, u8(c.technical));
        // A lookup that returns the key itself is taken to mean that the key has no text.
        EXPECT_NE(L(reason.key), reason.key);
    }
    // Stands outside the table because this reason is made without an error; only the presence of
    // its text is checked.
    EXPECT_NE(L(TaskFailureReasons::subtitleTrackGone().key), TaskFailureReasons::subtitleTrackGone().key);
}

} // namespace
} // namespace tarvio
