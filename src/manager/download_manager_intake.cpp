// Input intake and the parse flow: every input is classified, a known site may ask for a login
// first, the page is parsed with visible steps, and the result becomes a preview or an error. An
// http(s) URL that no site claims is probed as a direct file.
#include "manager/download_manager.h"

#include "manager/download_manager_engines.h"
#include "engines/direct_http_file_metadata_resolver.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "sites/search_extractor.h"
#include "sites/site_parse_error.h"
#include "sites/video_site_factory.h"
#include "storage/cookie_manager.h"
#include "storage/localization.h"
#include "storage/user_facing_error_message.h"

#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

namespace tarvio {
namespace {

using platform::logLine;
using namespace std::chrono_literals;

// The last parse step stays on screen at least this long before the result replaces it.
constexpr auto kParseResultSettle = 800ms;

// The first link in free text.
const QRegularExpression &urlPattern() {
    // With Unicode properties, \w also covers letters outside ASCII, so Chinese characters written
    // directly after a link stay part of the match. Whitespace and full-width punctuation end it.
    static const QRegularExpression pattern(QStringLiteral(R"(https?://[\w\-._~:/?#\[\]@!$&'()*+,;=%]+)"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

std::optional<QString> firstUrlIn(const QString &text) {
    const QRegularExpressionMatch match = urlPattern().match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(0);
}

// Text that parses as a URL with an http or https scheme and a host.
bool isHTTPURL(const QString &text) {
    const QUrl url(text);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

// Builds one line from whichever parts exist. A title "Mix" with 12 entries and the warnings "a"
// and "b" adds " (Mix) [12] - a / b" to the base text; empty parts leave no brackets or dash
// behind.
QString collectionParseError(const NormalizedCollectionDescriptor &descriptor) {
    QString text = L(QStringLiteral("error.collectionPreviewUnsupported"));
    if (descriptor.title && !descriptor.title->isEmpty())
        text += QStringLiteral(" (") + *descriptor.title + QLatin1Char(')');
    if (!descriptor.entries.isEmpty())
        text += QStringLiteral(" [") + QString::number(descriptor.entries.size()) + QLatin1Char(']');
    if (!descriptor.warnings.isEmpty())
        text += QStringLiteral(" - ") + descriptor.warnings.join(QStringLiteral(" / "));
    return text;
}

} // namespace

// MARK: - Published state helpers

void DownloadManager::setParsing(bool parsing) {
    // The setters here and below announce only a real change, so callers may set a value
    // repeatedly without causing needless updates.
    if (m_isParsing == parsing)
        return;
    m_isParsing = parsing;
    announce(&DownloadManager::isParsingChanged);
}

void DownloadManager::setParseError(std::optional<QString> error) {
    if (m_parseError == error)
        return;
    m_parseError = std::move(error);
    announce(&DownloadManager::parseErrorChanged);
}

void DownloadManager::setParseSteps(QStringList steps) {
    if (m_parseSteps == steps)
        return;
    m_parseSteps = std::move(steps);
    announce(&DownloadManager::parseStepsChanged);
}

void DownloadManager::clearPreviews() {
    // The three previews share one signal. It is sent once if at least one of them was set, and
    // not at all otherwise.
    if (!m_parsedVideoInfo && !m_parsedHTTPFileInfo && !m_parsedCollectionPlan)
        return;
    m_parsedVideoInfo.reset();
    m_parsedHTTPFileInfo.reset();
    m_parsedCollectionPlan.reset();
    announce(&DownloadManager::previewChanged);
}

// Takes all three values together and announces without comparing. To hide the prompt, callers
// pass the current site and address again, so these remain available.
void DownloadManager::setLoginPrompt(bool show, const QString &site, const QString &loginUrl) {
    m_showLoginPrompt = show;
    m_loginSiteName = site;
    m_loginSiteUrl = loginUrl;
    announce(&DownloadManager::loginPromptChanged);
}

// MARK: - Classification

void DownloadManager::handleAddUrl(const QString &text, const QString &source) {
    // The route of the previous input is dropped first. Otherwise a login finished late for that
    // input would start parsing it through proceedAfterLogin.
    m_currentRoute.reset();
    const QString trimmed = text.trimmed();
    // The lower-case copy serves only for the tests. The trimmed original is what gets stored and
    // passed on, because paths and parameters can depend on case.
    const QString lower = trimmed.toLower();
    const bool magnet = lower.startsWith(QLatin1String("magnet:"));
    // The whole input has to be one http(s) address ending in ".torrent". With "file.torrent?x=1"
    // the ending does not match, and the input takes the ordinary link path.
    const bool torrentUrl = !magnet && lower.endsWith(QLatin1String(".torrent")) && isHTTPURL(trimmed);
    if (magnet || torrentUrl) {
        // Kept like any other input: the sheet's Retry adds the same link again.
        m_currentRawInput = trimmed;
        m_parseUrlSource = source;
        announce(&DownloadManager::currentRawInputChanged);
        if (magnet)
            handleMagnetLink(trimmed);
        else
            handleTorrentURL(trimmed);
        return;
    }

    std::optional<QString> url;
    // Search input is tried before links. An empty query leaves url unset, and the text is then
    // searched for a plain link; otherwise the address of result page 1 becomes the input.
    if (const auto search = SearchExtractorRegistry::findExtractor(trimmed)) {
        const QString query = search->extractQuery(trimmed);
        if (!query.isEmpty())
            url = search->buildSearchURL(query, 1);
    }
    if (!url)
        url = firstUrlIn(trimmed);
    if (!url) {
        // No link at all: the raw input keeps its former value, and the sheet opens just to show
        // the error.
        setParseError(L(QStringLiteral("error.noUrl")));
        setShowPreviewSheet(true);
        return;
    }

    m_currentRawInput = *url;
    m_parseUrlSource = source;
    announce(&DownloadManager::currentRawInputChanged);
    setParseError(std::nullopt);

    // The one routing of this input: every later step goes on with this route and its site key.
    if (std::optional<SiteRoute> route = VideoSiteFactory::route(*url); route && route->isSpecific()) {
        // A specific site wins over the direct-file probe, so a page of a known site is parsed and
        // not tested as a file.
        startKnownSiteFlow(std::move(*route));
    } else if (isHTTPURL(*url)) {
        startDirectHTTPFileResolution(*url);
    } else {
        setParseError(L(QStringLiteral("error.unsupportedSite")));
        setShowPreviewSheet(true);
    }
}

// MARK: - Login

void DownloadManager::startKnownSiteFlow(SiteRoute route) {
    // The one read of the site's cookies for this input: the login decision and the parser both
    // get them from the route.
    route.cookies = m_services.cookieStore->getCookies(route.siteKey);
    // The route is kept as a member because a login may take many turns of the event loop.
    // proceedAfterLogin and skipLogin pick it up from here to go on with the same input.
    m_currentRoute = std::move(route);
    const SiteRoute &current = *m_currentRoute;
    const QString site = current.siteKey;
    const VideoSiteHandler *handler = current.handler.get();
    const CookieMap &cookies = current.cookies;
    // Without automatic login there are two outcomes: parse at once, or show the prompt and stop.
    // In the second case the flow goes on only when proceedAfterLogin or skipLogin is called.
    if (!handler->shouldAutoOpenLoginWebView(cookies)) {
        if (!handler->shouldPromptForLogin(cookies))
            startParsing(current);
        else
            setLoginPrompt(true, site, handler->loginUrl());
        return;
    }
    // The prompt itself stays hidden: the site goes straight to its login.
    setLoginPrompt(m_showLoginPrompt, site, handler->loginUrl());
    if (handler->shouldAttemptBrowserCookiesBeforeWebLogin(cookies)) {
        m_pendingAutoLoginSiteAfterParseFailure = site;
        logLine(QStringLiteral("[Tarvio] %1 无有效登录态，先尝试读取浏览器 Cookie").arg(site));
        startParsing(current);
    } else {
        logLine(QStringLiteral("[Tarvio] %1 无有效登录态，自动弹出 WebView 登录").arg(site));
        openWebLogin(site, handler->loginUrl());
    }
}

// Opens the site's login window and continues according to its result: with a session the input is
// parsed, without one the flow ends with an error. An address that is empty, invalid or has no
// scheme is treated like a login that was not completed.
void DownloadManager::openWebLogin(const QString &site, const QString &loginUrl) {
    const QUrl url(loginUrl);
    if (loginUrl.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        handleLoginDismissedWithoutSession(site);
        return;
    }
    // Never from inside the flow: the window opens on a later turn of the event loop.
    QTimer::singleShot(0, this, [this, site, loginUrl] {
        // The presenter may call this from any thread and after the manager is gone: the work
        // moves to the main thread, and the manager is looked up through the weak pointer there.
        std::function<void(bool)> done = [alive = std::weak_ptr(m_alive), site](bool gotSession) {
            platform::dispatchMain([alive, site, gotSession] {
                const auto manager = alive.lock();
                if (!manager)
                    return;
                if (gotSession)
                    (*manager)->proceedAfterLogin();
                else
                    (*manager)->handleLoginDismissedWithoutSession(site);
            });
        };
        // Without a presenter no window can open. Reporting false at once keeps the flow from
        // waiting for an answer that would never come.
        if (m_webLoginPresenter)
            m_webLoginPresenter(site, loginUrl, std::move(done));
        else
            done(false);
    });
}

void DownloadManager::proceedAfterLogin() {
    // Only the prompt's visibility changes. If no route is kept, hiding the prompt is all that
    // happens.
    setLoginPrompt(false, m_loginSiteName, m_loginSiteUrl);
    if (!m_currentRoute)
        return;
    // The login has just stored the site's session: the parse gets the cookies as they are now.
    m_currentRoute->cookies = m_services.cookieStore->getCookies(m_currentRoute->siteKey);
    startParsing(*m_currentRoute);
}

// Continues without a login, using the cookies already in the route. Unlike proceedAfterLogin it
// does not read them again, since no login has taken place.
void DownloadManager::skipLogin() {
    setLoginPrompt(false, m_loginSiteName, m_loginSiteUrl);
    if (m_currentRoute)
        startParsing(*m_currentRoute);
}

// Ends the flow when no session was obtained. The input is not parsed without a login here; the
// user sees the login error in the preview sheet.
void DownloadManager::handleLoginDismissedWithoutSession(const QString &site) {
    setLoginPrompt(false, m_loginSiteName, m_loginSiteUrl);
    m_pendingAutoLoginSiteAfterParseFailure.reset();
    setParseError(L(QStringLiteral("error.user.loginRequired")));
    setShowPreviewSheet(true);
    logLine(QStringLiteral("[Tarvio] %1 登录未完成，已终止解析").arg(site));
}

void DownloadManager::promptAutoWebLogin(const QString &site) {
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(site);
    // Without a handler there is no login address to open, so the login error is shown instead.
    if (!handler) {
        setParseError(L(QStringLiteral("error.user.loginRequired")));
        setShowPreviewSheet(true);
        return;
    }
    setLoginPrompt(m_showLoginPrompt, site, handler->loginUrl());
    logLine(QStringLiteral("[Tarvio] %1 浏览器 Cookie 无效，自动弹出 WebView 登录").arg(site));
    openWebLogin(site, handler->loginUrl());
}

// MARK: - Parsing

void DownloadManager::startParsing(const SiteRoute &route) {
    // Must come before the new id is set: cancelCurrentParse clears m_currentParseID and would
    // wipe the new one. The argument false keeps the sheet open, while the old previews are
    // cleared below.
    cancelCurrentParse(false);
    // The id ties every callback to this parse. Progress or a result carrying another id is
    // dropped, so a slow answer for an earlier input cannot overwrite the current one.
    const QUuid parseID = QUuid::createUuid();
    m_currentParseID = parseID;
    setParsing(true);
    clearPreviews();
    setParseError(std::nullopt);
    setParseSteps({});
    m_lastParseProgressUpdateAt.reset();
    setShowPreviewSheet(true);

    SiteParseRequestContext context;
    context.preferredClientHint = m_settings.preferredClientHint;
    context.parsePolicy = route.handler->buildParsePolicy(route.url, m_settings.preferredClientHint);
    // The token is shared between the parser's context and the manager, which lets
    // cancelCurrentParse signal a parse that is already running.
    context.cancellationToken = std::make_shared<ParseCancellationToken>();
    m_currentParseToken = context.cancellationToken;

    const std::weak_ptr<DownloadManager *> alive = m_alive;
    // The id is compared inside the main-thread lambda, not when the parser reports. A parse
    // cancelled between the two moments therefore adds no more steps.
    SiteParseProgress progress = [alive, parseID](const QString &text) {
        platform::dispatchMain([alive, parseID, text] {
            const auto manager = alive.lock();
            if (manager && (*manager)->m_currentParseID == parseID)
                (*manager)->recordParseStep(text);
        });
    };
    // Early failures come back on this thread at once; they too wait for the next turn.
    SiteParseCompletion completion = [alive, parseID](SiteParseOutcome outcome) {
        platform::dispatchMain([alive, parseID, outcome = std::move(outcome)] {
            const auto manager = alive.lock();
            if (manager && (*manager)->m_currentParseID == parseID)
                (*manager)->scheduleParseResultHandling(outcome, parseID);
        });
    };
    m_parseCoordinator.parseRouted(route, context, std::move(progress), std::move(completion));
}

// Adds one line to the visible steps. An empty text is ignored, and a text equal to the last line
// adds nothing.
void DownloadManager::recordParseStep(const QString &text) {
    if (text.isEmpty())
        return;
    // Set before the test for repeats, so a repeated text also restarts the minimum display time
    // used by scheduleParseResultHandling.
    m_lastParseProgressUpdateAt = std::chrono::steady_clock::now();
    QStringList steps = m_parseSteps;
    if (!steps.isEmpty() && steps.last() == text)
        return;
    // Successive waiting texts of the extractor (one a second) share one line.
    const QString waiting = L(QStringLiteral("parse.step.waitingSeconds")).section(QStringLiteral("%1"), 0, 0);
    if (!waiting.isEmpty() && !steps.isEmpty() && steps.last().startsWith(waiting) && text.startsWith(waiting))
        steps.last() = text;
    else
        steps.append(text);
    setParseSteps(std::move(steps));
}

// Holds the result back until the last step has been visible for 800 ms. If it appeared 300 ms
// ago, the result waits another 500 ms; if no step was recorded, the result is handled at once.
void DownloadManager::scheduleParseResultHandling(const SiteParseOutcome &outcome, const QUuid &parseID) {
    if (m_lastParseProgressUpdateAt) {
        const auto shown = std::chrono::steady_clock::now() - *m_lastParseProgressUpdateAt;
        if (shown < kParseResultSettle) {
            // Rounded up to whole milliseconds, since rounding down could fire the timer slightly
            // early: 49.6 ms left becomes 50.
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(kParseResultSettle - shown);
            // The timer gets its own copy of the outcome, as the reference does not outlive this
            // call.
            QTimer::singleShot(rest, this, [this, outcome, parseID] { handleParseResult(outcome, parseID); });
            return;
        }
    }
    handleParseResult(outcome, parseID);
}

void DownloadManager::handleParseResult(const SiteParseOutcome &outcome, const QUuid &parseID) {
    // Checked again because the parse may have been cancelled or replaced while the settle timer
    // ran.
    if (m_currentParseID != parseID)
        return;
    m_currentParseToken.reset();
    // Clearing the id closes this parse. Progress texts still queued for the main thread no longer
    // match and are ignored.
    m_currentParseID.reset();
    setParsing(false);

    if (!outcome) {
        m_parsedCollectionPlan.reset();
        announce(&DownloadManager::previewChanged);
        clearCollectionImportProgress();
        // The log gets the full error text; the user gets the friendlier wording made from it
        // further down.
        const QString text = description(outcome.error());
        logLine(QStringLiteral("[Tarvio] 解析失败: %1").arg(text));
        if (const auto site = std::exchange(m_pendingAutoLoginSiteAfterParseFailure, std::nullopt))
            promptAutoWebLogin(*site);
        else
            setParseError(UserFacingErrorMessage::friendlyMessage(text, QStringLiteral("error.user.parseGeneric")));
        return;
    }

    if (const auto *media = mediaDescriptor(*outcome)) {
        m_pendingAutoLoginSiteAfterParseFailure.reset();
        // The input becomes the page address the parser reports, which may differ from what was
        // entered.
        m_currentRawInput = media->parsedVideoInfo.pageUrl;
        announce(&DownloadManager::currentRawInputChanged);
        m_parsedVideoInfo = media->parsedVideoInfo;
        // Only one kind of preview is set at a time, so the other two are cleared before the
        // change is announced.
        m_parsedHTTPFileInfo.reset();
        m_parsedCollectionPlan.reset();
        announce(&DownloadManager::previewChanged);
        clearCollectionImportProgress();
    } else if (const auto *collection = collectionDescriptor(*outcome)) {
        applyCollectionResult(*collection);
    } else {
        m_parsedCollectionPlan.reset();
        announce(&DownloadManager::previewChanged);
        clearCollectionImportProgress();
        // A result that is neither a single video nor a collection leaves nothing to preview and
        // is shown as an address that could not be resolved.
        setParseError(L(QStringLiteral("error.redirectResolveFailed")));
    }
}

// Sets a plan and an error together: the plan is published as the preview, while the error text
// says that collection previews are not supported and adds title, entry count and warnings.
void DownloadManager::applyCollectionResult(const NormalizedCollectionDescriptor &descriptor) {
    m_parsedVideoInfo.reset();
    m_parsedHTTPFileInfo.reset();
    m_parsedCollectionPlan = SiteCollectionPlanBuilder::build(descriptor);
    announce(&DownloadManager::previewChanged);
    clearCollectionImportProgress();
    setParseError(collectionParseError(descriptor));
}

// Stops the current parse in one of two ways. With false only the running work is given up, as
// before a new parse; with true the previews, error and steps are cleared as well and the sheet is
// closed.
void DownloadManager::cancelCurrentParse(bool clearPreview) {
    // Cancelling the token only asks the parser to stop. What makes late answers harmless is the
    // cleared id below, which also covers the direct-file probe, as that has no token.
    if (m_currentParseToken)
        m_currentParseToken->cancel();
    m_currentParseToken.reset();
    m_currentParseID.reset();
    setParsing(false);
    m_lastParseProgressUpdateAt.reset();
    m_pendingAutoLoginSiteAfterParseFailure.reset();
    if (!clearPreview)
        return;
    clearPreviews();
    setParseError(std::nullopt);
    setParseSteps({});
    setShowPreviewSheet(false);
}

// MARK: - Direct files

void DownloadManager::startDirectHTTPFileResolution(const QString &url) {
    // Same order as in startParsing: the old parse is cancelled first, then the new id is set. The
    // shared id means that a site parse and a file probe replace each other.
    cancelCurrentParse(false);
    const QUuid parseID = QUuid::createUuid();
    m_currentParseID = parseID;
    setParsing(true);
    clearPreviews();
    setParseError(std::nullopt);
    setParseSteps({L(QStringLiteral("parse.step.directHTTPCheck"))});
    m_lastParseProgressUpdateAt = std::chrono::steady_clock::now();
    setShowPreviewSheet(true);

    m_directFileResolver->resolve(url, [alive = std::weak_ptr(m_alive), parseID,
                                        url](const DirectHTTPFileMetadataResolver::Result &result) {
        // The result is applied on the main thread, and only while this probe is still the current
        // one. A newer input or a cancel makes the id differ, and the answer is dropped.
        platform::dispatchMain([alive, parseID, url, result] {
            const auto manager = alive.lock();
            if (!manager || (*manager)->m_currentParseID != parseID)
                return;
            DownloadManager &self = **manager;
            // A probe can succeed and still carry no metadata. Both that case and a failed probe
            // go on to the fallback below; only the failed one has an error to log.
            if (result && result->metadata()) {
                const DirectHTTPFileMetadata &metadata = *result->metadata();
                // With the file recognised, the probe is closed before its result is published, so
                // the preview appears with the parsing state already off.
                self.m_currentParseID.reset();
                self.m_currentParseToken.reset();
                self.setParsing(false);
                self.m_lastParseProgressUpdateAt.reset();
                self.m_currentRawInput = metadata.originalURL;
                self.announce(&DownloadManager::currentRawInputChanged);
                self.m_parsedVideoInfo.reset();
                self.m_parsedCollectionPlan.reset();
                self.m_parsedHTTPFileInfo = metadata;
                self.announce(&DownloadManager::previewChanged);
                self.setParseError(std::nullopt);
                // The check steps are cleared on success, as the file preview takes their place.
                self.setParseSteps({});
                return;
            }
            if (!result)
                logLine(QStringLiteral("[DirectHTTP] 文件链接识别失败 url=%1 error=%2").arg(url, result.error().description()));
            // Recorded before the fallback, which leaves the steps alone: the user can see above
            // the error that the link was checked as a file.
            self.recordParseStep(L(QStringLiteral("parse.step.directHTTPFallback")));
            self.fallbackToGenericParsing(url);
        });
    });
}

void DownloadManager::fallbackToGenericParsing(const QString &url) {
    (void)url;
    // A link no site claims and that is no file is not parsed as a page: that would hand any
    // address to the extractor.
    m_currentParseID.reset();
    m_currentParseToken.reset();
    setParsing(false);
    // The flow ends with this error and no second parse is started. Another attempt needs a new
    // call of handleAddUrl.
    setParseError(L(QStringLiteral("error.directHTTPNotDownloadable")));
    setShowPreviewSheet(true);
}

} // namespace tarvio
