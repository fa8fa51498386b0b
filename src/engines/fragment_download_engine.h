#pragma once

#include "engines/downloader.h"
#include "engines/engine_task_table.h"
#include "engines/fragment_body.h"
#include "engines/fragment_error.h"
#include "engines/fragment_plan.h"
#include "platform/cancellation_token.h"
#include "platform/http_client.h"
#include "sites/dash_mpd_parser.h"
#include "storage/download_request_profile.h"
#include "storage/proxy_config.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace tarvio {

class CookieManager;
struct CoreServices;
struct FragmentDownloadContext;
struct FragmentRunState;
class FragmentKeyCache;
class ResourceSizes;

// Downloads HLS and DASH fragment plans: fetches the fragments with bounded concurrency and
// retries, decrypts AES-128 segments, appends them strictly in list order to "<output>.part" and
// rewrites the yt-dlp-compatible "<output>.ytdl" sidecar after every fragment, so that a paused,
// failed or interrupted task resumes at the first missing fragment. A live plan then keeps
// refreshing its playlist or manifest and appends what is new until four refreshes in a row
// bring nothing; four refreshes in a row that fail (an error status, a failed transfer, a
// playlist that does not read, a manifest the parser refuses) fail the task, which keeps its
// ".part"/".ytdl" pair. To tell new segments from those it has, a recording remembers only the
// segments of its last two windows (KnownLiveFragments), and one refresh appends at most the
// timing's maxNewLiveFragments: what it holds in memory does not grow with its length. Live
// segments are named by their sequence in the sidecar, so a resumed recording appends none of
// them twice and goes on after the last of them, whatever window its playlist lists by then
// (decideLiveResume). At the end the partial file becomes the output and its SHA-256 is reported. The
// streams a plan brings alongside it (the video and audio of one live stream) are recorded at
// the same time by the same run, each into its own files, and end together (see
// FragmentPlan::alongside); progress then counts the bytes of all of them.
//
// Fragment, key, playlist and manifest addresses are remote input: only http(s) is ever
// fetched (other schemes fail as invalidUrl), bodies are size-limited, and malformed numbers
// never produce ranges or indexes outside the plan. What fragment bodies hold in memory is
// bounded by bytes for the whole engine (heldBytesBudget); the rest of a body, however large,
// waits in an unnamed file in the output's folder until its turn to be written. Fragment, key and live refresh requests
// alike carry the plan's headers and the cookies of the services' cookie store (for profiles
// that ask for site cookies) and go through the proxy of its settings and secrets, read afresh
// for every request.
//
// Thread-safe: start, pause and cancel may be called from any thread. Each run executes on the
// global pool, its fragments on further pool threads, its writes on a serial result queue;
// events reach `events` from those threads. Each accepted start ends in exactly one
// downloadCompleted or downloadFailed unless the task is paused or cancelled first, which ends
// it without an event and keeps the ".part"/".ytdl" pair; once a run has begun to move its
// output into place (or to report its failure), pause and cancel no longer reach it. A new start
// of a task whose earlier run still winds down waits for that run before it touches the files.
// Do not destroy the engine from inside an event; the destructor cancels every task and waits.
class FragmentDownloadEngine final : public Downloader {
public:
    // Larger bodies are refused.
    static constexpr qint64 kMaxFragmentBytes = qint64(1) << 30;
    static constexpr qint64 kMaxKeyBodyBytes = 64 * 1024;
    // What the bodies of fragments (fetched, or waiting for an earlier one to be written) of all
    // runs together may hold in memory; the rest of a body waits in an unnamed file beside the
    // output.
    static constexpr qint64 kMaxHeldBytes = qint64(96) << 20;
    // A plan asking for more parallel fragments gets this many.
    static constexpr int kMaxConcurrency = 64;
    // Encrypted bodies are decrypted this many bytes at a time (a whole number of blocks).
    static constexpr qint64 kDecryptBlockBytes = qint64(1) << 20;
    // The most new segments one live refresh appends, far more than a live stream adds between
    // two refreshes; the rest wait for the next refresh, which follows at once.
    static constexpr qsizetype kMaxNewLiveFragments = 500;

    // Waits, time limits and the size limit of a fragment; the defaults are the production
    // values (tests shorten them).
    struct Timing {
        // After the a-th failed attempt (from 0) a fragment waits min(2^a, 10) units.
        std::chrono::milliseconds retryDelayUnit{1'000};
        std::chrono::milliseconds connectTimeout{30'000};
        // A fragment request fails when no byte arrives for the idle time, or after the total.
        std::chrono::milliseconds fragmentIdleTimeout{30'000};
        std::chrono::milliseconds fragmentTotalTimeout{300'000};
        std::chrono::milliseconds keyIdleTimeout{15'000};
        std::chrono::milliseconds textIdleTimeout{30'000};
        // A fragment (or a whole-resource answer to a byte range) larger than this fails.
        qint64 maxFragmentBytes = kMaxFragmentBytes;
        qint64 heldBytesBudget = kMaxHeldBytes;
        qsizetype maxNewLiveFragments = kMaxNewLiveFragments;
        // What reading one DASH manifest may cost; the download manager reads a manifest before
        // a download with the same limits, so that both refuse the same manifests.
        DashMPDParser::ParseLimits manifestLimits;
    };

    // `fragmentRetries`: attempts per fragment, at least 1; each retry is reported to `events`
    // as its wait begins. A failure that no attempt changes (retryOutlook: an address the engine
    // refuses, such as a file: or data: URI, a redirect loop, an answer that is no HTTP) fails
    // at the first. `services` (its cookie store, settings and secrets) and `events` must
    // outlive the engine.
    FragmentDownloadEngine(const CoreServices &services, DownloadEvents &events, int fragmentRetries = 10);
    ~FragmentDownloadEngine() override;
    FragmentDownloadEngine(const FragmentDownloadEngine &) = delete;
    FragmentDownloadEngine &operator=(const FragmentDownloadEngine &) = delete;

    // Call before the first start.
    void setTiming(const Timing &timing) {
        m_timing = timing;
        m_held.setBudget(timing.heldBytesBudget);
    }
    [[nodiscard]] int fragmentRetries() const { return m_fragmentRetries; }
    [[nodiscard]] const Timing &timing() const { return m_timing; }

    // Accepts only the fragment plan; other plans are logged and refused, and so is a task that
    // is running already (nothing happens then). Returns at once. `speedLimit` in bytes per
    // second, 0 or less for none.
    [[nodiscard]] std::expected<void, StartRefused> startDownload(qint64 taskId, const DownloadExecutionPlan &execution,
                                                                  qint64 speedLimit) override;
    // Both stop the task without an event and leave its files; false for an id not running.
    bool pauseDownload(qint64 taskId) override;
    bool cancelDownload(qint64 taskId) override;

    [[nodiscard]] bool isActive(qint64 taskId) const;
    [[nodiscard]] std::vector<qint64> runningTaskIds() const override;

    // Waits until every run and fragment worker of the engine (also of stopped tasks) has ended.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    // The bytes of fragment bodies the engine holds in memory now, and the most it ever held at
    // once; never more than the timing's heldBytesBudget.
    [[nodiscard]] qint64 heldBytes() const { return m_held.held(); }
    [[nodiscard]] qint64 peakHeldBytes() const { return m_held.peak(); }
    // The bytes of fragment bodies the engine keeps in unnamed files instead, now.
    [[nodiscard]] qint64 spilledBytes() const { return m_held.spilled(); }
    // The most segments one live stream of the engine remembered at once to tell new segments
    // from those it has (KnownLiveFragments): it follows the length of a live window, however
    // long the recording runs.
    [[nodiscard]] qsizetype peakRememberedLiveFragments() const { return m_peakRememberedLive.load(); }

    // --- Network and cipher steps; each blocks the calling thread. Cancelling `cancel` ends a
    // request early with a TransferError of kind Cancelled. ---

    // One fragment with the headers of DownloadRequestHeaders::build and its byte range.
    // invalidUrl for an address that is not http(s); httpError for a status of 400 or more;
    // emptyResponse for no body or an empty range. Of a byte range no more than the range is
    // ever kept: a 206 that runs past the asked end is cut there, a whole-resource answer (200)
    // has the range cut out of it as it streams past. Transfer errors (retried like any) for a
    // 206 that does not say it holds the range (no readable Content-Range, a multipart answer, a
    // Content-Range that starts elsewhere or ends before the asked end short of the resource's
    // end), any answer larger than the timing's maxFragmentBytes, and an answer shorter than the
    // range unless the resource ends there.
    [[nodiscard]] std::expected<QByteArray, FragmentFailure>
    downloadSingleFragment(const FragmentRef &fragment, const QMap<QString, QString> &headers,
                           const std::optional<DownloadRequestProfile> &profile,
                           const platform::CancellationToken *cancel = nullptr);
    // Exactly 16 bytes of a successful answer. httpError (with `fragmentIndex`, the fragment
    // that needs the key) for a status of 400 or more, invalidKeyLength for any other body.
    [[nodiscard]] std::expected<QByteArray, FragmentFailure>
    fetchKeyData(const QString &url, const QMap<QString, QString> &headers,
                 const std::optional<DownloadRequestProfile> &requestProfile,
                 const platform::CancellationToken *cancel = nullptr, int fragmentIndex = 0);
    // A plain GET; the body of a 2xx answer as UTF-8 text, or nothing when the address is not
    // http(s), the answer is not 2xx, the transfer fails, the body is larger than
    // kMaxManifestBytes (reading stops there) or not UTF-8.
    [[nodiscard]] std::optional<QString> fetchRemoteContent(const QString &url,
                                                            const platform::CancellationToken *cancel = nullptr);

    // AES-128-CBC with PKCS#7 padding, with the first 16 bytes of `iv`. invalidKeyLength for a
    // key that is not 16 bytes; decryptFailed (status -1) for a short IV, input that is not a
    // whole number of blocks, or bad padding.
    [[nodiscard]] static std::expected<QByteArray, FragmentError> aes128CbcDecrypt(const QByteArray &data,
                                                                                   const QByteArray &key,
                                                                                   const QByteArray &iv);
    // The IV of a segment without one: 8 zero bytes, then the sequence number as an unsigned
    // 64-bit big-endian value (a negative number is taken bit for bit).
    [[nodiscard]] static QByteArray ivForSequence(qint64 mediaSequence);

private:
    using Context = std::shared_ptr<FragmentDownloadContext>;

    // Stops the task's run unless it has begun to end by itself; the stopped run, or nothing.
    std::shared_ptr<FragmentDownloadContext> stopTask(qint64 taskId, EngineRun::Stop kind);
    // The run decides its own end: false (and the cancellation is logged) when a pause or
    // cancel came first.
    bool claimEnd(const Context &ctx);
    void fail(const Context &ctx, const FragmentFailure &error);

    void runTask(const Context &ctx);
    // Records the run's streams (its plan, and those alongside it at the same time) and ends the
    // run: all outputs moved into place and the plan's reported, or the failure of the stream
    // that failed first.
    void executeFragmentDownload(const Context &ctx);
    // Records one stream on the calling thread (writeStream), keeping its failure in the state.
    // Recorded together with others, a stream that ends tells them (the end of its live stream,
    // or its failure, which stops them through the run's cancellation).
    void recordStream(const Context &ctx, const std::shared_ptr<FragmentRunState> &stream);
    // The fragments of the stream's plan from its resume point on and then, for a live plan,
    // what its refreshes bring, appended to its ".part" file (closed when this returns); why the
    // file is not a whole stream, or nothing.
    std::optional<FragmentFailure> writeStream(const Context &ctx, const std::shared_ptr<FragmentRunState> &run);
    // Fetches the key of the first fragment from `from` on that names one, while the workers
    // fetch the first fragments.
    void prefetchKey(const Context &ctx, const std::shared_ptr<FragmentRunState> &run, int from);
    // Takes the stream's fragments one after the other until none is left or the run stops.
    void fragmentWorker(const Context &ctx, const std::shared_ptr<FragmentRunState> &run);
    // Fetches one fragment, with its retries, and hands it (or the failure that ends the stream)
    // to the writer.
    void fetchForWriter(const Context &ctx, const std::shared_ptr<FragmentRunState> &run, int position);

    // Fetches a fragment into `body`: downloadSingleFragment's rules, and with `sizes` also a
    // failure (retried like any) for an answer whose resource size contradicts the plan or an
    // earlier answer.
    std::expected<void, FragmentFailure> fetchFragment(const FragmentRef &fragment, const QMap<QString, QString> &headers,
                                                       const std::optional<DownloadRequestProfile> &profile,
                                                       const platform::CancellationToken *cancel, FragmentBody &body,
                                                       ResourceSizes *sizes);
    // Fetches a fragment of a run and, under an "AES-128" key, decrypts it, within the engine's
    // memory budget.
    std::expected<FragmentBody, FragmentFailure> fetchAndDecrypt(const FragmentRef &fragment, FragmentDownloadContext &ctx,
                                                                 FragmentRunState &run);
    // The 16-byte key of `info`: given, cached, or fetched once for all workers of the run.
    std::expected<QByteArray, FragmentFailure> keyFor(const HLSDecryptInfo &info, FragmentKeyCache &keys,
                                                      const FragmentPlan &plan, const platform::CancellationToken *cancel,
                                                      int fragmentIndex);
    // A live playlist or manifest, requested like a fragment (the plan's headers and profile,
    // the cookie store, the proxy) and read as readManifestText() reads it: httpError for a
    // status outside 2xx, manifestTooLarge past kMaxManifestBytes, a ManifestError for a body
    // that is not UTF-8, the client's error for a failed transfer.
    std::expected<QString, FragmentFailure> fetchLiveText(const QString &url, const FragmentDownloadContext &ctx,
                                                          const FragmentRunState &run);

    // Writer (result queue while workers run, else the execution thread).
    void writeInOrder(const Context &ctx, FragmentRunState &run, bool report);
    bool appendToPart(FragmentRunState &run, const FragmentBody &bytes);
    void recordFirstError(FragmentRunState &run, const FragmentFailure &error);
    // Counts bytes appended to the stream's partial file (or found there at the start), for the
    // stream and the whole run, and the stream's fragments written so far.
    static void countWritten(FragmentDownloadContext &ctx, FragmentRunState &run, qint64 bytes, int fragmentIndex);
    void writeRecord(const FragmentRunState &run) const;
    void reportProgress(const Context &ctx, const FragmentRunState &run, bool live);

    // Live phase (execution thread).
    void runLivePhase(const Context &ctx, FragmentRunState &run);
    // The fragments a refresh found that the recording does not have yet (possibly none), or
    // why the playlist or manifest could not be had.
    std::expected<QList<FragmentRef>, FragmentFailure> refreshHlsPlaylist(FragmentDownloadContext &ctx,
                                                                          FragmentRunState &run, double interval);
    std::expected<QList<FragmentRef>, FragmentFailure> refreshDashManifest(FragmentDownloadContext &ctx,
                                                                           FragmentRunState &run, double interval);
    // The entries of a refresh that the stream has not taken yet, at most the timing's
    // maxNewLiveFragments (the rest are logged and wait for the next refresh).
    QList<FragmentRef> keepNewFragments(FragmentRunState &run, const QList<FragmentRef> &entries);

    [[nodiscard]] platform::HttpRequest baseRequest(const QUrl &url) const;
    void setRequestHeaders(platform::HttpRequest &request, const QMap<QString, QString> &headers,
                           const std::optional<DownloadRequestProfile> &profile) const;

    const int m_fragmentRetries;
    Timing m_timing;
    platform::HttpClient m_http;
    const std::shared_ptr<CookieManager> m_cookies;
    const ProxyConfig m_proxy;
    HeldBytes m_held{kMaxHeldBytes};
    std::atomic<qsizetype> m_peakRememberedLive{0};
    // The running tasks, every work item of the engine and the end-exactly-once guard.
    EngineTaskTable m_tasks;
};

} // namespace tarvio
