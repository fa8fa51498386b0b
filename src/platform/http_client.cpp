/*
 * Runs blocking HTTP and HTTPS requests over libcurl and follows redirects itself, one hop at a
 * time. perform borrows a Slot from the pool, then for each hop builds a fresh Hop, has configure
 * set up the easy handle and drives the multi handle until the transfer ends, is cancelled or
 * passes a deadline. Meanwhile libcurl calls onConnected, onHeaderLine and onBodyData on the same
 * thread. They record into the Hop, and headFinished either prepares the next request or declares
 * the response final. Concurrent calls meet only in Shared, whose mutexes guard the slot pool and
 * libcurl's shared caches.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <vector>

namespace tarvio::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the transfer loop waits for socket activity before it looks at the cancel flag
// and the deadlines again. Bounds how late a cancellation is noticed.
constexpr int kPollSliceMs = 20;
// Idle transfer slots kept for reuse; each keeps its own connections alive.
constexpr size_t kMaxIdleSlots = 16;
constexpr long kMaxConnectionsPerSlot = 8;
// Bounds for receiveBufferBytes: 1000 is raised to 16384, while the default of 512 KiB passes
// unchanged.
constexpr int kMinReceiveBuffer = 16 * 1024;
constexpr int kMaxReceiveBuffer = 10 * 1024 * 1024;

// curl_global_init must run before any handle is made. The once flag covers clients constructed on
// several threads at the same time.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Other 3xx answers, such as 300 and 304, are not followed and count as final responses.
bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Applied to the first URL in perform and to each redirect target in headFinished, so configure
// never sees another scheme. The host test also turns away relative URLs.
bool isHttpUrl(const QUrl &url) {
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

int defaultPort(const QUrl &url) {
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443
                                                                                           : 80);
}

// libcurl passes header data without a terminating null, hence the explicit size. The blank line
// that ends a head comes out empty, which onHeaderLine relies on.
QByteArray trimmedLine(const char *data, size_t size) {
    QByteArray line(data, qsizetype(size));
    while (!line.isEmpty() && (line.endsWith('\n') || line.endsWith('\r')))
        line.chop(1);
    return line;
}

// Some codes mean different things at different stages, so `connected` and `headComplete` tell
// them apart. perform asks only when no stop reason is set, because a callback that ends the
// transfer would otherwise show up here as a plain write error.
HttpError errorForCurlCode(CURLcode code, bool connected, bool headComplete) {
    switch (code) {
    case CURLE_OK:
        return HttpError::None;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Only http(s) URLs reach libcurl: once connected, this is an answer without a status
        // line (HTTP/0.9 or no HTTP at all).
        return connected ? HttpError::BadResponse : HttpError::InvalidRequest;
    case CURLE_URL_MALFORMAT:
        return HttpError::InvalidRequest;
    case CURLE_WEIRD_SERVER_REPLY:
        return HttpError::BadResponse;
    case CURLE_OUT_OF_MEMORY:
        // libcurl rejects a header line beyond its own limit this way, before any hook sees it.
        return connected && !headComplete ? HttpError::HeadersTooLarge : HttpError::Transport;
    case CURLE_COULDNT_RESOLVE_HOST:
        return HttpError::ResolveFailed;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
        return HttpError::ConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
        // The only time limit handed to libcurl is the connect timeout.
        return connected ? HttpError::Transport : HttpError::ConnectFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        return HttpError::TlsFailed;
    default:
        return HttpError::Transport;
    }
}

QByteArray proxyUrl(const HttpProxy &proxy) {
    QByteArray host = QUrl::toAce(proxy.host);
    if (host.isEmpty())
        host = proxy.host.toUtf8();
    // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart
    // from the port's.
    if (host.contains(':') && !host.startsWith('['))
        host = '[' + host + ']';
    const QByteArray scheme = proxy.kind == HttpProxy::Kind::Socks5 ? "socks5h" : "http";
    return scheme + "://" + host + ':' + QByteArray::number(proxy.port);
}

// One reusable transfer: an easy handle driven by its own multi handle. The multi handle keeps
// the connection cache, so later requests on this slot reuse its open connections.
struct Slot {
    CURL *easy = nullptr;
    CURLM *multi = nullptr;
    // The easy handle goes before the multi handle that drove it. Either may be null when acquire
    // failed halfway.
    ~Slot() {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }
};

// The state of one hop (one request and its response) while libcurl runs it.
struct Hop {
    // Borrowed pointers. `request` points at perform's `current`, which is replaced only after
    // this hop's transfer has been removed from the multi handle.
    const HttpRequest *request = nullptr;
    const HttpHooks *hooks = nullptr;
    const CancellationToken *cancel = nullptr;

    // Start of the current idle period, moved forward by the callbacks and compared with the idle
    // limit in perform's loop.
    Clock::time_point lastActivity = Clock::now();
    // False during name lookup, connect and TLS handshake. The idle limit does not apply until it
    // is true; that stage is left to the connect timeout.
    bool connected = false;

    // The response head as it arrives.
    int status = 0;
    HttpHeaders headers;
    bool headComplete = false;
    qint64 headBytes = 0;  // of every head of this hop, interim ones included

    // Set when the head turned out to be a redirect that is to be followed.
    std::optional<HttpRequest> next;
    // Until this is set, onBodyData discards what arrives and perform leaves the result's body and
    // byte count alone.
    bool finalResponse = false;
    HttpError stopReason = HttpError::None;
    QString stopText;

    QByteArray body;
    qint64 bodyBytes = 0;

    // Relaxed order is enough because the flag is only polled and no other data is read on the
    // strength of it. A null token means the request cannot be cancelled.
    bool cancelled() const { return cancel && cancel->flag().load(std::memory_order_relaxed); }
    // The first reason wins, so a later stop cannot hide the original cause. An empty text makes
    // perform fall back to describe().
    void stop(HttpError reason, QString text = {}) {
        if (stopReason == HttpError::None) {
            stopReason = reason;
            stopText = std::move(text);
        }
    }
};

// Copies the whole request, proxy and limits included, then adapts the method. A PUT answered with
// 303 becomes a GET, but with 302 it stays a PUT and keeps its body. 307 and 308 change neither
// method nor body.
HttpRequest prefilledRedirect(const HttpRequest &current, const QUrl &target, int status) {
    HttpRequest next = current;
    next.url = target;
    const bool toGet = (status == 303 && current.method != "HEAD") ||
                       ((status == 301 || status == 302) && current.method == "POST");
    if (toGet) {
        next.method = "GET";
        // The body has to go along with the method: configure sends a GET that still has a body
        // through its POST branch.
        next.body.clear();
        removeHeader(next.headers, "Content-Type");
        removeHeader(next.headers, "Content-Length");
    }
    return next;
}

// The head of a response is complete: decide between following a redirect and handing the
// response to the caller. Returns false to end the transfer at once.
bool headFinished(Hop &hop, int redirectCount) {
    const HttpRequest &request = *hop.request;
    HttpResponseHead head{hop.status, request.url, hop.headers};
    const auto location = head.header("Location");
    // A redirect status without a usable Location is handed to the caller as an ordinary final
    // response.
    if (request.followRedirects && isRedirectStatus(hop.status) && location &&
        !location->isEmpty()) {
        // redirectCount holds the redirects already followed. With a limit of 20 the 21st fails
        // here, and with 0 the first does. The hook is not asked about a redirect over the limit.
        if (redirectCount >= request.maxRedirects) {
            hop.stop(HttpError::TooManyRedirects,
                     QStringLiteral("more than %1 redirects").arg(request.maxRedirects));
            return false;
        }
        const QUrl target = request.url.resolved(QUrl::fromEncoded(*location));
        HttpRequest next = prefilledRedirect(request, target, hop.status);
        bool follow = true;
        // An installed hook takes over the header policy completely; the removal below runs only
        // without one.
        if (hop.hooks->onRedirect) {
            follow = hop.hooks->onRedirect(head, next);
        } else if (!sameOrigin(request.url, next.url)) {
            removeHeader(next.headers, "Cookie");
            removeHeader(next.headers, "Authorization");
            removeHeader(next.headers, "Proxy-Authorization");
        }
        if (follow) {
            // Checked after the hook, because the hook may have changed next.url.
            if (!isHttpUrl(next.url)) {
                hop.stop(HttpError::InvalidRequest,
                         QStringLiteral("redirect to an unsupported URL: %1")
                             .arg(next.url.toDisplayString()));
                return false;
            }
            // Returning true lets the redirect's body run to its end and be discarded, so the
            // connection stays usable for the next hop.
            hop.next = std::move(next);
            return true;
        }
    }
    // Reached by ordinary responses and by redirects that are switched off or that the hook
    // declined.
    hop.finalResponse = true;
    if (hop.hooks->onResponseHead && !hop.hooks->onResponseHead(head)) {
        hop.stop(HttpError::Refused, QStringLiteral("response refused"));
        return false;
    }
    return true;
}

// Passed to libcurl as the user pointer of all three callbacks. It lives in perform's loop body,
// so it is valid for one hop only.
struct CallbackContext {
    Hop *hop = nullptr;
    int redirectCount = 0;
};

// libcurl calls this once per complete header line. Returning anything but the full size ends the
// transfer, so each early `return 0` first records its reason with stop().
size_t onHeaderLine(char *data, size_t size, size_t count, void *userdata) {
    auto *context = static_cast<CallbackContext *>(userdata);
    Hop &hop = *context->hop;
    const size_t total = size * count;
    hop.lastActivity = Clock::now();
    if (hop.cancelled()) {
        hop.stop(HttpError::Cancelled);
        return 0;
    }
    // The sum is not reset by a new status line, so a long run of interim heads hits the limit as
    // well. Exactly 262144 bytes still pass.
    hop.headBytes += qint64(total);
    if (hop.headBytes > kMaxResponseHeadBytes) {
        hop.stop(HttpError::HeadersTooLarge,
                 QStringLiteral("response head larger than %1 bytes").arg(kMaxResponseHeadBytes));
        return 0;
    }
    const QByteArray line = trimmedLine(data, total);
    if (line.startsWith("HTTP/")) {
        // A new response head (after a 1xx answer, or the first one).
        hop.headers.clear();
        hop.headComplete = false;
        // "HTTP/1.1 200 OK" gives 200. A missing or non-numeric code gives 0.
        const QList<QByteArray> parts = line.split(' ');
        hop.status = parts.size() > 1 ? parts.at(1).toInt() : 0;
        return total;
    }
    if (line.isEmpty()) {
        // The blank line after a 1xx head only means that another status line follows. The
        // headComplete test keeps headFinished, and with it the hooks, from running twice for one
        // response.
        if (hop.headComplete || (hop.status >= 100 && hop.status < 200))
            return total;
        hop.headComplete = true;
        return headFinished(hop, context->redirectCount) ? total : 0;
    }
    // A folded header line continues the previous value: "a" followed by an indented "b" becomes
    // "a b".
    if ((line.startsWith(' ') || line.startsWith('\t')) && !hop.headers.isEmpty()) {
        hop.headers.last().second += ' ' + line.trimmed();
        return total;
    }
    // Splits at the first colon, so a value such as "b:c" stays whole. Lines with no colon or an
    // empty name are skipped without failing the transfer.
    const qsizetype colon = line.indexOf(':');
    if (colon > 0)
        hop.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return total;
}

size_t onBodyData(char *data, size_t size, size_t count, void *userdata) {
    auto *context = static_cast<CallbackContext *>(userdata);
    Hop &hop = *context->hop;
    const size_t total = size * count;
    hop.lastActivity = Clock::now();
    if (hop.cancelled()) {
        hop.stop(HttpError::Cancelled);
        return 0;
    }
    if (!hop.finalResponse)
        return total;  // the body of a redirect that is being followed
    // Counted before the hook runs, so a chunk that the hook turns down is still part of
    // bytesReceived.
    hop.bodyBytes += qint64(total);
    if (hop.hooks->onData) {
        const bool goOn = hop.hooks->onData(data, qint64(total));
        // Time spent in the hook (a rate limiter sleeping) is not idle time.
        hop.lastActivity = Clock::now();
        if (!goOn) {
            hop.stop(HttpError::Aborted, QStringLiteral("transfer aborted by the receiver"));
            return 0;
        }
    } else {
        hop.body.append(data, qsizetype(total));
    }
    return total;
}

// libcurl calls this once the connection, new or reused, is ready including TLS and just before
// the request is sent. The idle period starts here.
int onConnected(void *userdata, char *, char *, int, int) {
    auto *context = static_cast<CallbackContext *>(userdata);
    context->hop->connected = true;
    context->hop->lastActivity = Clock::now();
    return CURL_PREREQFUNC_OK;
}

} // namespace

// An absent header gives nullopt, while a header present without a value gives an empty array.
std::optional<QByteArray> headerValue(const HttpHeaders &headers, QByteArrayView name) {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

// The new header goes to the end of the list, whatever position the old one had.
void setHeader(HttpHeaders &headers, const QByteArray &name, const QByteArray &value) {
    removeHeader(headers, name);
    headers.append({name, value});
}

// Removes all duplicates, and does nothing when the name is absent.
void removeHeader(HttpHeaders &headers, QByteArrayView name) {
    headers.removeIf([&](const auto &header) {
        return header.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

bool sameOrigin(const QUrl &a, const QUrl &b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && defaultPort(a) == defaultPort(b);
}

// Zero is a valid length, distinct from -1. Text such as "abc", a negative number or one too large
// for 64 bits gives -1.
qint64 HttpResponseHead::contentLength() const {
    const auto value = header("Content-Length");
    if (!value)
        return -1;
    bool ok = false;
    const qint64 length = value->trimmed().toLongLong(&ok);
    return ok && length >= 0 ? length : -1;
}

struct HttpClient::Shared {
    CURLSH *share = nullptr;
    // One mutex for each kind of data libcurl can share, indexed by the value it passes to the
    // lock callbacks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    // Guards `idle` only. A slot taken out of the pool belongs to a single perform call and needs
    // no lock.
    std::mutex poolMutex;
    std::vector<std::unique_ptr<Slot>> idle;

    // The access mode is ignored, so readers exclude each other as well as writers.
    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *userptr) {
        static_cast<Shared *>(userptr)->locks[size_t(data)].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *userptr) {
        static_cast<Shared *>(userptr)->locks[size_t(data)].unlock();
    }

    // Takes the slot released last, whose connections are the most likely to be still open. New
    // handles are created outside the lock so that other threads need not wait. Returns null when
    // libcurl cannot create one.
    std::unique_ptr<Slot> acquire() {
        {
            std::lock_guard guard(poolMutex);
            if (!idle.empty()) {
                auto slot = std::move(idle.back());
                idle.pop_back();
                return slot;
            }
        }
        auto slot = std::make_unique<Slot>();
        slot->easy = curl_easy_init();
        slot->multi = curl_multi_init();
        if (!slot->easy || !slot->multi)
            return nullptr;
        curl_multi_setopt(slot->multi, CURLMOPT_MAXCONNECTS, kMaxConnectionsPerSlot);
        return slot;
    }

    // With 16 slots already idle, the extra one is destroyed, which closes its connections.
    void release(std::unique_ptr<Slot> slot) {
        std::lock_guard guard(poolMutex);
        if (idle.size() < kMaxIdleSlots)
            idle.push_back(std::move(slot));
    }
};

HttpClient::HttpClient() : m_shared(std::make_unique<Shared>()) {
    globalInit();
    // Name lookups and TLS sessions are shared by every transfer of this client. Connections
    // stay with the transfer slot that opened them: libcurl of this generation does not support
    // handing one connection cache to transfers running on several threads at once.
    m_shared->share = curl_share_init();
    // Without a share the client still works: configure skips the option and each slot keeps its
    // own caches.
    if (m_shared->share) {
        curl_share_setopt(m_shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(m_shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        // The raw pointer stays valid because Shared sits on the heap and is destroyed only after
        // the share has been cleaned up.
        curl_share_setopt(m_shared->share, CURLSHOPT_USERDATA, m_shared.get());
        curl_share_setopt(m_shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(m_shared->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

// Every perform must have returned before this runs: a slot in use is not in `idle` and still
// refers to the share.
HttpClient::~HttpClient() {
    // Transfer slots use the share, so they go first.
    m_shared->idle.clear();
    if (m_shared->share)
        curl_share_cleanup(m_shared->share);
}

namespace {

// Owns the header lines of one hop. libcurl keeps only the pointer to the list, so this object
// must outlive the transfer; the text of each line is copied on append.
struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const QByteArray &line) { list = curl_slist_append(list, line.constData()); }
};

// Sets every option of one hop on a freshly reset easy handle. Returns false when the request
// cannot be expressed (the caller reports InvalidRequest).
bool configure(CURL *easy, CURLSH *share, const HttpRequest &request, HeaderList &headerList,
               CallbackContext &context, char *errorBuffer) {
    // libcurl copies string options, so local byte arrays like this one may go out of scope. The
    // error buffer, the header list and the callback context are not copied and must live through
    // the transfer.
    const QByteArray url = request.url.toEncoded();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects itself, or headFinished and the onRedirect hook would have
    // no say in them.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals, which do not mix with transfers on several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    if (share)
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                     long(std::clamp(request.receiveBufferBytes, kMinReceiveBuffer,
                                     kMaxReceiveBuffer)));
    // Zero or less leaves libcurl's own default connect timeout in force.
    if (request.connectTimeoutMs > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(request.connectTimeoutMs));

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &context);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &context);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onConnected);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &context);

    // The proxy is always set explicitly so that no proxy variable of the environment applies.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    switch (request.proxy.kind) {
    case HttpProxy::Kind::None:
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        break;
    case HttpProxy::Kind::Http:
    case HttpProxy::Kind::Socks5: {
        if (request.proxy.host.isEmpty() || request.proxy.port < 1 || request.proxy.port > 65535)
            return false;
        const QByteArray proxy = proxyUrl(request.proxy);
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.constData());
        // Must agree with the scheme proxyUrl writes: CURLPROXY_SOCKS5_HOSTNAME is the counterpart
        // of socks5h.
        curl_easy_setopt(easy, CURLOPT_PROXYTYPE,
                         long(request.proxy.kind == HttpProxy::Kind::Socks5
                                  ? CURLPROXY_SOCKS5_HOSTNAME
                                  : CURLPROXY_HTTP));
        // Without this, the proxy's answer to CONNECT would reach onHeaderLine and be taken for
        // the server's response head.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // Given as separate options, the name and password need no URL escaping.
        if (!request.proxy.user.isEmpty()) {
            const QByteArray user = request.proxy.user.toUtf8();
            const QByteArray password = request.proxy.password.toUtf8();
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, user.constData());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, password.constData());
        }
        break;
    }
    }

    const QByteArray &method = request.method;
    if (method == "HEAD") {
        // Tells libcurl not to wait for a body even if the answer announces a Content-Length.
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && request.body.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // A space or line break would split the request line.
        if (method.isEmpty() || method.contains(' ') || method.contains('\r') ||
            method.contains('\n'))
            return false;
        // The size has to be set before the copy below. libcurl uses it to know how many bytes to
        // take, and without it would stop at the first null byte of a binary body.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.constData());
        // Replaces only the method word; the request is still sent like a POST, with its body.
        // PUT, DELETE and a GET with a body go this way.
        if (method != "POST")
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    }

    // The caller's headers exactly, and none of libcurl's own defaults unless the caller gave
    // them (an Accept-Encoding would make byte ranges refer to the encoded body).
    for (const auto &[name, value] : request.headers) {
        if (name.isEmpty() || name.contains(':') || name.contains('\n') || name.contains('\r') ||
            value.contains('\n') || value.contains('\r'))
            return false;
        // In libcurl's notation "X-A;" sends the header with no value, whereas "X-A:" would
        // suppress it.
        headerList.add(value.isEmpty() ? name + ';' : name + ": " + value);
    }
    // A bare "Name:" removes the default libcurl would add: its Accept, the Expect that can delay
    // a larger upload, and the form Content-Type of a POST.
    for (const char *name : {"Accept", "Expect", "Content-Type"}) {
        if (!headerValue(request.headers, name))
            headerList.add(QByteArray(name) + ':');
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.list);
    return true;
}

} // namespace

HttpResult HttpClient::perform(const HttpRequest &request, const HttpHooks &hooks,
                               const CancellationToken *cancel) {
    HttpResult result;
    result.effectiveUrl = request.url;
    if (!isHttpUrl(request.url)) {
        result.error = HttpError::InvalidRequest;
        result.errorText = QStringLiteral("not an http(s) URL: %1").arg(request.url.toDisplayString());
        return result;
    }

    const bool hasTotalLimit = request.totalTimeoutMs > 0;
    // Fixed once before the first hop and never moved, so redirects share the time. It is ignored
    // when there is no limit.
    const Clock::time_point totalDeadline =
        Clock::now() + std::chrono::milliseconds(std::max(request.totalTimeoutMs, 0));

    // The same slot serves the whole redirect chain, so a redirect to the same host can reuse the
    // open connection.
    std::unique_ptr<Slot> slot = m_shared->acquire();
    if (!slot) {
        result.error = HttpError::Transport;
        result.errorText = QStringLiteral("could not create a transfer");
        return result;
    }

    // Replaced at each redirect. The idle limit is read from here, so a hook can change it for the
    // next hop, while the total limit stays that of the original request.
    HttpRequest current = request;
    for (;;) {
        result.effectiveUrl = current.url;
        Hop hop;
        hop.request = &current;
        hop.hooks = &hooks;
        hop.cancel = cancel;
        CallbackContext context{&hop, result.redirectCount};
        HeaderList headerList;
        char errorBuffer[CURL_ERROR_SIZE] = {};

        // Clears options left by the previous hop, such as NOBODY or a POST body, but keeps the
        // open connections.
        curl_easy_reset(slot->easy);
        if (!configure(slot->easy, m_shared->share, current, headerList, context, errorBuffer)) {
            result.error = HttpError::InvalidRequest;
            result.errorText = QStringLiteral("the request cannot be sent (method, header or proxy)");
            break;
        }
        if (hop.cancelled()) {
            result.error = HttpError::Cancelled;
            result.errorText = describe(HttpError::Cancelled);
            break;
        }

        curl_multi_add_handle(slot->multi, slot->easy);
        hop.lastActivity = Clock::now();
        const std::chrono::milliseconds idleLimit(current.idleTimeoutMs);
        // Stays empty when the loop is left because of a stop; the stop reason then decides the
        // result.
        std::optional<CURLcode> finished;
        for (;;) {
            int running = 0;
            curl_multi_perform(slot->multi, &running);
            int queued = 0;
            // The result is copied out here because the message is no longer valid once the handle
            // is removed.
            while (CURLMsg *message = curl_multi_info_read(slot->multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == slot->easy)
                    finished = message->data.result;
            }
            // Completion is tested before the limits below, so a transfer that finishes just as a
            // deadline passes still counts as finished.
            if (finished || running == 0)
                break;
            const Clock::time_point now = Clock::now();
            if (hop.cancelled()) {
                hop.stop(HttpError::Cancelled);
                break;
            }
            if (hasTotalLimit && now >= totalDeadline) {
                hop.stop(HttpError::TotalTimeout,
                         QStringLiteral("no complete answer within %1 ms").arg(request.totalTimeoutMs));
                break;
            }
            // The wait ends at the nearest of the poll slice and the deadlines: with 7 ms of idle
            // time left it lasts 7 ms, not 20.
            Clock::time_point wakeAt = now + std::chrono::milliseconds(kPollSliceMs);
            if (hop.connected && idleLimit.count() > 0) {
                const Clock::time_point idleDeadline = hop.lastActivity + idleLimit;
                if (now >= idleDeadline) {
                    hop.stop(HttpError::IdleTimeout,
                             QStringLiteral("no data for %1 ms").arg(current.idleTimeoutMs));
                    break;
                }
                wakeAt = std::min(wakeAt, idleDeadline);
            }
            if (hasTotalLimit)
                wakeAt = std::min(wakeAt, totalDeadline);
            if (hooks.onIdle)
                hooks.onIdle();
            // Rounded up, since a remainder of 0.4 ms cut down to 0 would make the loop spin until
            // the deadline.
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
            curl_multi_poll(slot->multi, nullptr, 0, int(std::max<qint64>(waitMs, 1)), nullptr);
        }
        // Removing an unfinished transfer aborts it and closes its connection.
        curl_multi_remove_handle(slot->multi, slot->easy);

        result.status = hop.status;
        result.headers = hop.headers;
        // Done before the error checks, so a transfer that breaks off midway still returns the
        // part of the body it received.
        if (hop.finalResponse) {
            result.bytesReceived = hop.bodyBytes;
            result.body = std::move(hop.body);
        }

        const CURLcode code = finished.value_or(CURLE_OK);
        // Must come before the look at `code`: a stop from a callback also makes libcurl report an
        // error, which would be mapped to Transport.
        if (hop.stopReason != HttpError::None) {
            result.error = hop.stopReason;
            result.errorText = hop.stopText.isEmpty() ? describe(hop.stopReason) : hop.stopText;
            break;
        }
        if (code != CURLE_OK) {
            result.error = errorForCurlCode(code, hop.connected, hop.headComplete);
            const QString detail = QString::fromUtf8(errorBuffer);
            // libcurl's own words for an over-long header line would say "out of memory".
            if (result.error == HttpError::HeadersTooLarge && detail.isEmpty())
                result.errorText = describe(result.error);
            else
                result.errorText = detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(code)) : detail;
            break;
        }
        // Covers a transfer that ends without a libcurl error but never delivered a complete final
        // head, such as one with only interim answers.
        if (!hop.headComplete) {
            result.error = HttpError::Transport;
            result.errorText = QStringLiteral("the server sent no response");
            break;
        }
        // The normal exit. A 404 or 500 ends here too with error None, so callers have to check
        // the status separately.
        if (!hop.next)
            break;
        ++result.redirectCount;
        current = std::move(*hop.next);
    }

    // Every way out of the loop passes here. The reset drops the handle's pointers to this call's
    // context, error buffer and header list before another thread can take the slot.
    curl_easy_reset(slot->easy);
    m_shared->release(std::move(slot));
    return result;
}

// The switch has no default so that compilers can warn about an enumerator without a text. The
// last return is for values outside the enum.
QString describe(HttpError error) {
    switch (error) {
    case HttpError::None:
        return QStringLiteral("no error");
    case HttpError::Cancelled:
        return QStringLiteral("cancelled");
    case HttpError::Refused:
        return QStringLiteral("response refused");
    case HttpError::Aborted:
        return QStringLiteral("transfer aborted by the receiver");
    case HttpError::IdleTimeout:
        return QStringLiteral("no data within the idle timeout");
    case HttpError::TotalTimeout:
        return QStringLiteral("the request took too long");
    case HttpError::ConnectFailed:
        return QStringLiteral("could not connect");
    case HttpError::ResolveFailed:
        return QStringLiteral("could not resolve the host name");
    case HttpError::TlsFailed:
        return QStringLiteral("TLS handshake or certificate failure");
    case HttpError::TooManyRedirects:
        return QStringLiteral("too many redirects");
    case HttpError::InvalidRequest:
        return QStringLiteral("invalid request");
    case HttpError::Transport:
        return QStringLiteral("transfer failed");
    case HttpError::HeadersTooLarge:
        return QStringLiteral("the response head is too large");
    case HttpError::BadResponse:
        return QStringLiteral("the server's answer is not valid HTTP");
    }
    return QStringLiteral("unknown error");
}

} // namespace tarvio::platform
