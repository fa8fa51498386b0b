// Input intake and the parse flow: every input is classified, a known site may ask for a login
// first, the page is parsed with visible steps, and the result becomes a preview or an error. An
// http(s) URL that no site claims is probed as a direct file. Links copied to the clipboard come
// in here too.
#include "manager/intake/parse_flow.h"

#include "manager/intake/task_creator.h"
#include "manager/intake/torrent_intake.h"

#include "engines/direct_http_file_metadata_resolver.h"
#include "manager/state/download_manager_options.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "sites/search_extractor.h"
#include "sites/site_parse_error.h"
#include "storage/cookie_manager.h"
#include "storage/localization.h"
#include "storage/proxy_config.h"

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
    static const QRegularExpression pattern(QStringLiteral(R"(https?://[\w\-._~:/?#\[\]@!$&'()*+,;=%]+)"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// What follows a link on its line, after a space, when it reads as more of the same address:
// words of address characters only, one of which holds a path, query or fragment character or
// a file name's extension ("My Video.mp4", "Folder/clip.mp4", "?name=a b"). Words of a sentence
// ("great video", "have a look.") and a second link do not.
bool continuesTheAddress(const QString &rest) {
    static const QRegularExpression words(QStringLiteral(R"(^( +[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+)+$)"));
    static const QRegularExpression addressPart(QStringLiteral(R"([/?#=&]|\.[A-Za-z0-9])"));
    return words.match(rest).hasMatch() && addressPart.match(rest).hasMatch() &&
           !rest.contains(QLatin1String("://"));
}

// The first link in free text. A text that begins with a link whose address goes on past a
// space (see continuesTheAddress) is one address, its spaces encoded, as a browser's address
// bar takes it; any other link ends at the first character no address has, a space included.
std::optional<QString> firstUrlIn(const QString &text) {
    const QString trimmed = text.trimmed();
    const QRegularExpressionMatch match = urlPattern().match(trimmed);
    if (!match.hasMatch())
        return std::nullopt;
    QString url = match.captured(0);
    if (match.capturedStart(0) == 0) {
        const qsizetype end = match.capturedEnd(0);
        qsizetype lineEnd = end;
        while (lineEnd < trimmed.size() && trimmed.at(lineEnd) != u'\n' && trimmed.at(lineEnd) != u'\r')
            ++lineEnd;
        QString rest = trimmed.mid(end, lineEnd - end);
        while (rest.endsWith(u' ') || rest.endsWith(u'\t'))
            rest.chop(1);
        if (continuesTheAddress(rest)) {
            url += rest;
            url.replace(u' ', QLatin1String("%20"));
        }
    }
    return url;
}

// Text that parses as a URL with an http or https scheme and a host.
bool isHTTPURL(const QString &text) {
    const QUrl url(text);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !url.host().isEmpty();
}

ParseNotice collectionParseError(const NormalizedCollectionDescriptor &descriptor) {
    return {ParseNotice::Code::collectionNotPreviewable,
            UserFacingErrorCode::none,
            {descriptor.title.value_or(QString()),
             descriptor.entries.isEmpty() ? QString() : QString::number(descriptor.entries.size()),
             descriptor.warnings.join(QStringLiteral(" / "))},
            {}};
}

} // namespace

ParseFlow::ParseFlow(TaskRunContext &context, TaskCreator &creator, TorrentIntake &torrents, QObject *parent)
    : QObject(parent), m_context(context), m_creator(creator), m_torrents(torrents),
      m_parseCoordinator(context.services.cookieStore),
      m_directFileResolver(std::make_unique<DirectHTTPFileMetadataResolver>(
          ProxyConfig(context.services.settings, context.services.secrets), nullptr,
          context.options.directFileProbeTimeout)) {
    // Each change of the published state also counts as a change of the manager's.
    for (auto signal : {&ParseFlow::isParsingChanged, &ParseFlow::previewChanged, &ParseFlow::showPreviewSheetChanged,
                        &ParseFlow::loginPromptChanged, &ParseFlow::parseErrorChanged,
                        &ParseFlow::currentRawInputChanged, &ParseFlow::parseStepsChanged,
                        &ParseFlow::collectionImportProgressChanged, &ParseFlow::collectionImportRunningChanged})
        connect(this, signal, this, [this] { m_context.changed(); });
}

ParseFlow::~ParseFlow() { m_alive.reset(); }

// MARK: - Classification

void ParseFlow::handleAddUrl(const QString &text, const QString &source) {
    m_currentRoute.reset();
    const QString trimmed = text.trimmed();
    const QString lower = trimmed.toLower();
    const bool magnet = lower.startsWith(QLatin1String("magnet:"));
    const bool torrentUrl = !magnet && lower.endsWith(QLatin1String(".torrent")) && isHTTPURL(trimmed);
    if (magnet || torrentUrl) {
        // Kept like any other input: the sheet's Retry adds the same link again.
        setCurrentRawInput(trimmed, source);
        if (magnet)
            m_torrents.handleMagnetLink(trimmed);
        else
            m_torrents.handleTorrentURL(trimmed);
        return;
    }

    std::optional<QString> url;
    if (const auto search = SearchExtractorRegistry::findExtractor(trimmed)) {
        const QString query = search->extractQuery(trimmed);
        if (!query.isEmpty())
            url = search->buildSearchURL(query, 1);
    }
    if (!url) {
        url = firstUrlIn(trimmed);
        if (url && !trimmed.contains(*url))
            logLine(QStringLiteral("[Tarvio] 链接含空格，已按地址编码: %1").arg(*url));
    }
    if (!url) {
        setParseError(ParseNotice{ParseNotice::Code::noLink});
        setShowPreviewSheet(true);
        return;
    }

    setCurrentRawInput(*url, source);
    setParseError(std::nullopt);
    routeInput(*url);
}

void ParseFlow::routeInput(const QString &url) {
    cancelCurrentParse(false);
    const QUuid routingID = QUuid::createUuid();
    m_currentParseID = routingID;
    setParsing(true);
    // A site's manifest may list many routes: the window goes on while a worker ranks them.
    platform::dispatchGlobal([this, alive = m_alive.weak(), routingID, url] {
        std::optional<SiteRoute> route = VideoSiteFactory::route(url);
        platform::dispatchMain([this, alive, routingID, url, route = std::move(route)]() mutable {
            if (alive.expired() || m_currentParseID != routingID)
                return;
            m_currentParseID.reset();
            setParsing(false);
            continueWithRoute(url, std::move(route));
        });
    });
}

void ParseFlow::continueWithRoute(const QString &url, std::optional<SiteRoute> route) {
    // The one routing of this input: every later step goes on with this route and its site key.
    if (route && route->isSpecific()) {
        startKnownSiteFlow(std::move(*route));
    } else if (isHTTPURL(url)) {
        startDirectHTTPFileResolution(url);
    } else {
        setParseError(ParseNotice{ParseNotice::Code::unsupportedSite});
        setShowPreviewSheet(true);
    }
}

// MARK: - Login

void ParseFlow::startKnownSiteFlow(SiteRoute route) {
    // The one read of the site's cookies for this input: the login decision and the parser both
    // get them from the route.
    route.cookies = m_context.services.cookieStore->getCookies(route.siteKey);
    m_currentRoute = std::move(route);
    const SiteRoute &current = *m_currentRoute;
    const QString site = current.siteKey;
    const VideoSiteHandler *handler = current.handler.get();
    const CookieMap &cookies = current.cookies;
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

void ParseFlow::openWebLogin(const QString &site, const QString &loginUrl) {
    const QUrl url(loginUrl);
    if (loginUrl.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        handleLoginDismissedWithoutSession(site);
        return;
    }
    // Never from inside the flow: the window opens on a later turn of the event loop.
    QTimer::singleShot(0, [this, alive = m_alive.weak(), site, loginUrl] {
        if (alive.expired())
            return;
        std::function<void(bool)> done = [this, alive, site](bool gotSession) {
            platform::dispatchMain([this, alive, site, gotSession] {
                if (alive.expired())
                    return;
                if (gotSession)
                    proceedAfterLogin();
                else
                    handleLoginDismissedWithoutSession(site);
            });
        };
        if (m_webLoginPresenter)
            m_webLoginPresenter(site, loginUrl, std::move(done));
        else
            done(false);
    });
}

void ParseFlow::proceedAfterLogin() {
    setLoginPrompt(false, m_loginSiteName, m_loginSiteUrl);
    if (!m_currentRoute)
        return;
    // The login has just stored the site's session: the parse gets the cookies as they are now.
    m_currentRoute->cookies = m_context.services.cookieStore->getCookies(m_currentRoute->siteKey);
    startParsing(*m_currentRoute);
}

void ParseFlow::skipLogin() {
    setLoginPrompt(false, m_loginSiteName, m_loginSiteUrl);
    if (m_currentRoute)
        startParsing(*m_currentRoute);
}

void ParseFlow::handleLoginDismissedWithoutSession(const QString &site) {
    setLoginPrompt(false, m_loginSiteName, m_loginSiteUrl);
    m_pendingAutoLoginSiteAfterParseFailure.reset();
    setParseError(ParseNotice{ParseNotice::Code::parseFailed, UserFacingErrorCode::loginRequired});
    setShowPreviewSheet(true);
    logLine(QStringLiteral("[Tarvio] %1 登录未完成，已终止解析").arg(site));
}

void ParseFlow::promptAutoWebLogin(const QString &site) {
    const VideoSiteHandlerPtr handler = VideoSiteFactory::handler(site);
    if (!handler) {
        setParseError(ParseNotice{ParseNotice::Code::parseFailed, UserFacingErrorCode::loginRequired});
        setShowPreviewSheet(true);
        return;
    }
    setLoginPrompt(m_showLoginPrompt, site, handler->loginUrl());
    logLine(QStringLiteral("[Tarvio] %1 浏览器 Cookie 无效，自动弹出 WebView 登录").arg(site));
    openWebLogin(site, handler->loginUrl());
}

// MARK: - Parsing

QUuid ParseFlow::beginParse(QStringList firstSteps) {
    cancelCurrentParse(false);
    const QUuid parseID = QUuid::createUuid();
    m_currentParseID = parseID;
    setParsing(true);
    clearPreviews();
    setParseError(std::nullopt);
    if (firstSteps.isEmpty())
        m_lastParseProgressUpdateAt.reset();
    else
        m_lastParseProgressUpdateAt = std::chrono::steady_clock::now();
    setParseSteps(std::move(firstSteps));
    setShowPreviewSheet(true);
    return parseID;
}

void ParseFlow::startParsing(const SiteRoute &route) {
    const QUuid parseID = beginParse({});

    SiteParseRequestContext context;
    context.preferredClientHint = m_context.settings.preferredClientHint;
    context.parsePolicy = route.handler->buildParsePolicy(route.url, m_context.settings.preferredClientHint);
    context.cancellationToken = std::make_shared<ParseCancellationToken>();
    m_currentParseToken = context.cancellationToken;

    SiteParseProgress progress = [this, alive = m_alive.weak(), parseID](const QString &text) {
        platform::dispatchMain([this, alive, parseID, text] {
            if (!alive.expired() && m_currentParseID == parseID)
                recordParseStep(text);
        });
    };
    // Early failures come back on this thread at once; they too wait for the next turn. A
    // collection's plan is built where the parse ended, off the main thread.
    SiteParseCompletion completion = [this, alive = m_alive.weak(), parseID](SiteParseOutcome outcome) {
        std::optional<SiteCollectionPlan> plan;
        if (outcome)
            if (const auto *collection = collectionDescriptor(*outcome))
                plan = SiteCollectionPlanBuilder::build(*collection);
        platform::dispatchMain([this, alive, parseID, outcome = std::move(outcome), plan = std::move(plan)] {
            if (!alive.expired() && m_currentParseID == parseID)
                scheduleParseResultHandling(outcome, plan, parseID);
        });
    };
    m_parseCoordinator.parseRouted(route, context, std::move(progress), std::move(completion));
}

void ParseFlow::recordParseStep(const QString &text) {
    if (text.isEmpty())
        return;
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

void ParseFlow::scheduleParseResultHandling(const SiteParseOutcome &outcome, std::optional<SiteCollectionPlan> plan,
                                            const QUuid &parseID) {
    if (m_lastParseProgressUpdateAt) {
        const auto shown = std::chrono::steady_clock::now() - *m_lastParseProgressUpdateAt;
        if (shown < kParseResultSettle) {
            const auto rest = std::chrono::ceil<std::chrono::milliseconds>(kParseResultSettle - shown);
            QTimer::singleShot(rest, [this, alive = m_alive.weak(), outcome, plan = std::move(plan), parseID] {
                if (!alive.expired())
                    handleParseResult(outcome, plan, parseID);
            });
            return;
        }
    }
    handleParseResult(outcome, std::move(plan), parseID);
}

void ParseFlow::handleParseResult(const SiteParseOutcome &outcome, std::optional<SiteCollectionPlan> plan,
                                  const QUuid &parseID) {
    if (m_currentParseID != parseID)
        return;
    m_currentParseToken.reset();
    m_currentParseID.reset();
    setParsing(false);

    if (!outcome) {
        clearCollectionPreview();
        clearFinishedCollectionImport();
        const QString text = description(outcome.error());
        logLine(QStringLiteral("[Tarvio] 解析失败: %1").arg(text));
        const VideoError *failure = videoError(outcome.error());
        const UserFacingErrorCode code = failure ? failure->code : UserFacingErrorCode::none;
        const auto site = std::exchange(m_pendingAutoLoginSiteAfterParseFailure, std::nullopt);
        // A page that could not be reached says nothing about the browser's cookies: no login
        // window would help.
        if (site && code != UserFacingErrorCode::network)
            promptAutoWebLogin(*site);
        else
            setParseError(ParseNotice{ParseNotice::Code::parseFailed, code, {}, text});
        return;
    }

    if (const auto *media = mediaDescriptor(*outcome)) {
        m_pendingAutoLoginSiteAfterParseFailure.reset();
        setCurrentRawInput(media->parsedVideoInfo.pageUrl, std::nullopt);
        setPreviews({media->parsedVideoInfo, std::nullopt, std::nullopt});
        clearFinishedCollectionImport();
    } else if (const auto *collection = collectionDescriptor(*outcome)) {
        applyCollectionResult(*collection, std::move(plan));
    } else {
        clearCollectionPreview();
        clearFinishedCollectionImport();
        setParseError(ParseNotice{ParseNotice::Code::redirectUnresolved});
    }
}

void ParseFlow::applyCollectionResult(const NormalizedCollectionDescriptor &descriptor,
                                      std::optional<SiteCollectionPlan> plan) {
    setPreviews({std::nullopt, std::nullopt, plan ? std::move(*plan) : SiteCollectionPlanBuilder::build(descriptor)});
    clearFinishedCollectionImport();
    setParseError(collectionParseError(descriptor));
}

void ParseFlow::clearCollectionPreview() {
    Previews previews = m_previews;
    previews.collectionPlan.reset();
    setPreviews(std::move(previews));
}

void ParseFlow::cancelCurrentParse(bool clearPreview) {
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

void ParseFlow::stopParsingForQuit() {
    cancelCurrentParse(false);
    if (m_collectionImport && m_collectionImport->isRunning()) {
        m_collectionImport->stop();
        publishCollectionImport(m_collectionImport->progress());
    }
}

// MARK: - Direct files

void ParseFlow::startDirectHTTPFileResolution(const QString &url) {
    const QUuid parseID = beginParse({L(QStringLiteral("parse.step.directHTTPCheck"))});

    m_directFileResolver->resolve(url, [this, alive = m_alive.weak(), parseID,
                                        url](const DirectHTTPFileMetadataResolver::Result &result) {
        platform::dispatchMain([this, alive, parseID, url, result] {
            if (alive.expired() || m_currentParseID != parseID)
                return;
            if (result && result->metadata()) {
                const DirectHTTPFileMetadata &metadata = *result->metadata();
                m_currentParseID.reset();
                m_currentParseToken.reset();
                setParsing(false);
                m_lastParseProgressUpdateAt.reset();
                setCurrentRawInput(metadata.originalURL, std::nullopt);
                setPreviews({std::nullopt, metadata, std::nullopt});
                setParseError(std::nullopt);
                setParseSteps({});
                return;
            }
            if (!result)
                logLine(QStringLiteral("[DirectHTTP] 文件链接识别失败 url=%1 error=%2").arg(url, result.error().description()));
            // No answer at all (refused, unresolvable, silent) says nothing about the link:
            // that is a network problem, not a link to something other than a file.
            if (!result && result.error().kind == DirectHTTPFileError::Kind::requestFailed) {
                endWithoutParsing(
                    ParseNotice{ParseNotice::Code::parseFailed, UserFacingErrorCode::network, {}, result.error().description()});
                return;
            }
            recordParseStep(L(QStringLiteral("parse.step.directHTTPFallback")));
            fallbackToGenericParsing(url);
        });
    });
}

void ParseFlow::fallbackToGenericParsing(const QString &url) {
    (void)url;
    // A link no site claims and that is no file is not parsed as a page: that would hand any
    // address to the extractor.
    endWithoutParsing(ParseNotice{ParseNotice::Code::notDownloadable});
}

void ParseFlow::endWithoutParsing(const ParseNotice &error) {
    m_currentParseID.reset();
    m_currentParseToken.reset();
    setParsing(false);
    setParseError(error);
    setShowPreviewSheet(true);
}

// MARK: - Clipboard

void ParseFlow::checkClipboardForVideoUrl() {
    if (!m_context.settings.enableClipboardDetect)
        return;
    const std::optional<QString> text = m_clipboardReader ? m_clipboardReader() : std::nullopt;
    // The change is consumed here, whatever follows: a link skipped while busy is not taken
    // later unless the clipboard changes again.
    if (!m_clipboardChanges.consumeChange(text))
        return;
    if (m_isParsing || m_showPreviewSheet || m_showLoginPrompt)
        return;
    if (!text || text->isEmpty())
        return;

    const QString trimmed = text->trimmed();
    if (trimmed.toLower().startsWith(QLatin1String("magnet:"))) {
        handleAddUrl(trimmed, QStringLiteral("clipboard"));
        return;
    }
    // Only links a site-specific route claims. The catch-all route takes any http(s) link, and a
    // copied link is no request to fetch anything: an intranet address or a one-time login link
    // must not be probed just because it passed through the clipboard. The routing runs on a
    // worker, as every input's does; what the user began meanwhile wins.
    const auto link = firstUrlIn(*text);
    if (!link)
        return;
    platform::dispatchGlobal([this, alive = m_alive.weak(), text = *text, link = *link] {
        const bool claimed = VideoSiteFactory::specificHandler(link) != nullptr;
        platform::dispatchMain([this, alive, text, claimed] {
            if (alive.expired() || !claimed)
                return;
            if (m_isParsing || m_showPreviewSheet || m_showLoginPrompt)
                return;
            handleAddUrl(text, QStringLiteral("clipboard"));
        });
    });
}

} // namespace tarvio
