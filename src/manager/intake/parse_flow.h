#pragma once

#include "manager/common/alive_guard.h"
#include "manager/intake/clipboard_change_tracker.h"
#include "manager/intake/site_collection_import_session.h"
#include "manager/records/parse_notice.h"
#include "manager/task/task_run_context.h"
#include "sites/any_site_extractor.h"
#include "sites/direct_http_file_metadata.h"
#include "sites/parse_cancellation_token.h"
#include "sites/parsed_video_info.h"
#include "sites/site_collection_import_progress.h"
#include "sites/site_collection_plan.h"
#include "sites/site_parse_coordinator.h"
#include "sites/video_site_factory.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarvio {

struct DownloadTaskCreationRequest;
struct NormalizedCollectionDescriptor;
class DirectHTTPFileMetadataResolver;
class TaskCreator;
class TorrentIntake;

// Carries each input of the user to what the preview sheet shows: classifies it, lets a known
// site ask for a login first, parses the page with visible steps (or probes an unclaimed http(s)
// link as a direct file), and ends in a preview, an error or the login prompt. It also imports
// the entries of a collection preview one after another as tasks, and takes links from the
// clipboard. It owns the view state of all this (the previews, the sheet, the login prompt, the
// steps, the error, the input, the import progress) and says through its signals when each
// changes; magnets go to the torrent intake and new tasks to the task creator.
//
// Owned by the manager, which hands it to the window as the object the preview, login and
// import views bind to; every change of its state is also one of the manager's (changed()).
// Made, used and destroyed on the main thread. Parses, probes and logins report on other threads; their
// results hop to the main thread and are dropped once the flow is gone, or when another parse
// began meanwhile.
class ParseFlow final : public QObject {
    Q_OBJECT

public:
    // Opens the web login window for `site` at `loginUrl`; `done` is called once, on the main
    // thread, with whether a session was obtained.
    using WebLoginPresenter =
        std::function<void(const QString &site, const QString &loginUrl, std::function<void(bool)> done)>;


    // `context`, `creator` and `torrents` outlive the flow.
    ParseFlow(TaskRunContext &context, TaskCreator &creator, TorrentIntake &torrents, QObject *parent = nullptr);
    ~ParseFlow() override;

    // --- The state it publishes (parse_flow_state.cpp) ---

    [[nodiscard]] bool isParsing() const { return m_isParsing; }
    [[nodiscard]] const std::optional<ParsedVideoInfo> &parsedVideoInfo() const { return m_previews.video; }
    [[nodiscard]] const std::optional<DirectHTTPFileMetadata> &parsedHTTPFileInfo() const { return m_previews.httpFile; }
    [[nodiscard]] const std::optional<SiteCollectionPlan> &parsedCollectionPlan() const {
        return m_previews.collectionPlan;
    }
    [[nodiscard]] const std::optional<SiteCollectionImportProgress> &collectionImportProgress() const {
        return m_collectionImportProgress;
    }
    [[nodiscard]] bool showPreviewSheet() const { return m_showPreviewSheet; }
    [[nodiscard]] bool showLoginPrompt() const { return m_showLoginPrompt; }
    [[nodiscard]] const QString &loginSiteName() const { return m_loginSiteName; }
    [[nodiscard]] const QString &loginSiteUrl() const { return m_loginSiteUrl; }
    [[nodiscard]] const std::optional<ParseNotice> &parseError() const { return m_parseError; }
    [[nodiscard]] const QString &currentRawInput() const { return m_currentRawInput; }
    [[nodiscard]] const QString &parseUrlSource() const { return m_parseUrlSource; }
    [[nodiscard]] const QStringList &parseSteps() const { return m_parseSteps; }

    // What the window sets: the error view's retry and the import banner clear the error; the
    // sheets' dismissals clear their previews and the login prompt. Each announces only a change.
    void setParseError(std::optional<ParseNotice> error);
    void setParsedVideoInfo(std::optional<ParsedVideoInfo> info);
    void setParsedHTTPFileInfo(std::optional<DirectHTTPFileMetadata> info);
    void setParsedCollectionPlan(std::optional<SiteCollectionPlan> plan);
    void setShowPreviewSheet(bool show);
    void setShowLoginPrompt(bool show);
    // Shows the refusal `message` of a torrent or magnet input in the preview sheet.
    void showInputError(const QString &message);

    // --- New tasks from the previews ---

    // A new media task from the video preview's (or a collection entry's) choices, made by the
    // task creator; once it is made, the video preview of the same page closes. False when no
    // task was made.
    bool enqueueDownloadFromRequest(const ParsedVideoInfo &info, const DownloadTaskCreationRequest &request,
                                    const QString &rawInput);
    // A new task for the file preview's direct file, saved under `fileName` (a base name): the
    // preview sheet closes, and once the task is stored the file preview and the parse error
    // are cleared. Nothing happens without a file preview or when the name gives no task; a
    // refusal of the store is reported by the creator, with the sheet already closed.
    void startHTTPFileDownloadFromPreview(const QString &fileName);

    // --- Input and the parse flow (parse_flow.cpp) ---

    // Every input the user gives: typed or pasted text, a drop, the clipboard, a task started
    // anew. `source` is "manual", "drag" or "clipboard". Ends in a preview, an error, the login
    // prompt or (magnets, ".torrent" URLs) the torrent file selection, all in the view state.
    // A page URL is routed to its site on a worker; until the route is back the flow is parsing
    // (the sheet not yet shown), and a later input or a cancel drops it.
    void handleAddUrl(const QString &text, const QString &source);
    // The login prompt's answers: hide it and parse the current input on the route it was given
    // when it came in; after a login with the site's cookies as the login left them.
    void proceedAfterLogin();
    void skipLogin();
    // Abandons the running parse or probe (its late results are dropped); with `clearPreview`
    // also empties the previews and closes the sheet.
    void cancelCurrentParse(bool clearPreview);
    // What a quit does: the running parse or probe is abandoned (its extractor is told to end),
    // and a running collection import stops with its current entry still pending, kept for the
    // next launch.
    void stopParsingForQuit();
    // Without a presenter every login ends without a session.
    void setWebLoginPresenter(WebLoginPresenter presenter) { m_webLoginPresenter = std::move(presenter); }

    // --- Clipboard (parse_flow.cpp) ---

    // What the clipboard holds as plain text (nothing when none).
    void setClipboardReader(std::function<std::optional<QString>()> reader) { m_clipboardReader = std::move(reader); }
    // The clipboard's change signal fired.
    void clipboardDidChange() { m_clipboardChanges.noteChanged(); }
    // Adds a copied magnet link, or a copied text whose first link a site-specific route
    // accepts, as input from the clipboard; when detection is on, the clipboard changed and no
    // parse, preview or login prompt is busy (now, and once the link is routed on a worker).
    void checkClipboardForVideoUrl();

    // --- Collection import (parse_flow_collection.cpp) ---

    // Imports the chosen entries (all without `selectedIDs`) of the collection preview; nothing
    // without one. A refused start is shown as the parse error.
    void startCollectionImportFromPreview(const std::optional<QSet<QString>> &selectedIDs);
    // Goes on with the pending entries of the current import; nothing while a pass runs.
    void continueCollectionImportIfNeeded();
    // Replaces a finished import by a new one of its failed entries and runs it; nothing while a
    // pass runs.
    void retryCollectionImportFailures();
    // The user puts the import away: it stops, and it is forgotten with what it left to do.
    void dismissCollectionImport();
    // One import pass runs (an entry is being parsed or its task created).
    [[nodiscard]] bool isCollectionImportRunning() const { return m_collectionImportRunning; }
    // Shows the import kept in the settings by an earlier run, without going on with it; one
    // that skipped or failed entries also sets the parse error.
    void restoreCollectionImportProgressIfNeeded();

signals:
    void isParsingChanged();
    // parsedVideoInfo, parsedHTTPFileInfo or parsedCollectionPlan.
    void previewChanged();
    void showPreviewSheetChanged();
    void loginPromptChanged();
    void parseErrorChanged();
    void currentRawInputChanged();
    void parseStepsChanged();
    void collectionImportProgressChanged();
    void collectionImportRunningChanged();

private:
    // The three previews the sheet shows; a finished parse or probe leaves at most one set.
    struct Previews {
        std::optional<ParsedVideoInfo> video;
        std::optional<DirectHTTPFileMetadata> httpFile;
        std::optional<SiteCollectionPlan> collectionPlan;
    };

    // The state's setters; those that compare announce only a change.
    void setParsing(bool parsing);
    void setParseSteps(QStringList steps);
    // Empties the previews; announced only when one was set.
    void clearPreviews();
    // Replaces all three previews; announced even when nothing changed.
    void setPreviews(Previews previews);
    // Always announced.
    void setLoginPrompt(bool show, const QString &site, const QString &loginUrl);
    // The input being parsed and, when given, where it came from; always announced.
    void setCurrentRawInput(const QString &input, const std::optional<QString> &source);
    void setCollectionImportProgress(const std::optional<SiteCollectionImportProgress> &progress);

    // Routes `url` on a worker, then goes on with continueWithRoute() unless another input or a
    // cancel came first.
    void routeInput(const QString &url);
    void continueWithRoute(const QString &url, std::optional<SiteRoute> route);
    void startKnownSiteFlow(SiteRoute route);
    void openWebLogin(const QString &site, const QString &loginUrl);
    void handleLoginDismissedWithoutSession(const QString &site);
    void promptAutoWebLogin(const QString &site);
    // A new parse or probe: the one before is dropped, the previews and the error emptied, and
    // the sheet shows with `firstSteps`; gives the id its results must carry to be wanted.
    QUuid beginParse(QStringList firstSteps);
    void startParsing(const SiteRoute &route);
    void recordParseStep(const QString &text);
    // `plan` is the collection's plan when the outcome is a collection, built on the parse's
    // thread: for a long list that is seconds of work the window must not wait for.
    void scheduleParseResultHandling(const SiteParseOutcome &outcome, std::optional<SiteCollectionPlan> plan,
                                     const QUuid &parseID);
    void handleParseResult(const SiteParseOutcome &outcome, std::optional<SiteCollectionPlan> plan,
                           const QUuid &parseID);
    void applyCollectionResult(const NormalizedCollectionDescriptor &descriptor, std::optional<SiteCollectionPlan> plan);
    void startDirectHTTPFileResolution(const QString &url);
    void fallbackToGenericParsing(const QString &url);
    // Ends the probe without a parse: `error` in the preview sheet.
    void endWithoutParsing(const ParseNotice &error);
    // Empties the collection preview, keeping the other previews.
    void clearCollectionPreview();
    void clearCollectionImportProgress();
    // Every interactive parse result ends the banner of a finished import; an import with
    // entries still pending stays until it finishes or the user dismisses it.
    void clearFinishedCollectionImport();

    void ensureCollectionImportSession();
    void finalizeCollectionImportProgress(const SiteCollectionImportCompletionSummary &summary,
                                          const std::optional<QString> &message);
    void publishCollectionImport(const std::optional<SiteCollectionImportProgress> &progress);

    TaskRunContext &m_context;
    TaskCreator &m_creator;
    TorrentIntake &m_torrents;
    // Results that come back later hold it weakly.
    AliveGuard<ParseFlow> m_alive{this};
    SiteParseCoordinator m_parseCoordinator;
    const std::unique_ptr<DirectHTTPFileMetadataResolver> m_directFileResolver;

    // The route of the current input (decided once where it came in; a login's answer parses
    // it), the parse or probe whose results are still wanted, its token, when its last step was
    // shown, and the site whose browser-cookie parse opens the login on failure.
    std::optional<SiteRoute> m_currentRoute;
    std::optional<QUuid> m_currentParseID;
    std::shared_ptr<ParseCancellationToken> m_currentParseToken;
    std::optional<std::chrono::steady_clock::time_point> m_lastParseProgressUpdateAt;
    std::optional<QString> m_pendingAutoLoginSiteAfterParseFailure;
    WebLoginPresenter m_webLoginPresenter;

    // The published state.
    bool m_isParsing = false;
    Previews m_previews;
    std::optional<SiteCollectionImportProgress> m_collectionImportProgress;
    bool m_showPreviewSheet = false;
    bool m_showLoginPrompt = false;
    QString m_loginSiteName;
    QString m_loginSiteUrl;
    std::optional<ParseNotice> m_parseError;
    QString m_currentRawInput;
    QString m_parseUrlSource = QStringLiteral("manual");
    QStringList m_parseSteps;

    // The collection import (made on first use; its progress is mirrored in the published
    // import progress).
    std::shared_ptr<SiteCollectionImportSession> m_collectionImport;
    bool m_collectionImportRunning = false;

    // Clipboard detection.
    std::function<std::optional<QString>()> m_clipboardReader;
    ClipboardChangeTracker m_clipboardChanges;
};

} // namespace tarvio
