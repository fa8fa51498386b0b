/*
 * Builds the content of the main window (toolbar, import banner, filtered task list, search panel)
 * and the five sheets that can cover it, and keeps them in step with the download manager. Most
 * state lives in the manager's parts: their change signals run the sync functions, which prepare a
 * sheet's content and end in presentWantedSheet(), where one sheet at most is chosen by priority.
 * User actions travel the other way, as calls into the manager whose signals then update the
 * screen. The screen itself remembers which task's details are open, which kind of preview was
 * built last and whether the search panel is shown. After retire() it no longer follows the
 * manager.
 */
#include "ui/download_list_screen.h"

#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "manager/records/torrent_task.h"
#include "manager/state/pending_torrent_selection.h"
#include "storage/localization.h"
#include "ui/widgets/action_button.h"
#include "ui/list/collection_import_banner.h"
#include "ui/sheets/collection_preview_sheet.h"
#include "ui/sheets/delete_files_prompt.h"
#include "ui/sheets/http_file_preview_sheet.h"
#include "ui/sheets/login_prompt.h"
#include "ui/main_toolbar.h"
#include "ui/sheets/parsing_error_view.h"
#include "ui/sheets/parsing_progress_view.h"
#include "ui/list/search_filter_panel.h"
#include "ui/sheets/sheet_dialog.h"
#include "ui/list/task_detail_view.h"
#include "ui/list/task_filter_model.h"
#include "ui/list/task_list_view.h"
#include "ui/list/thumbnail_loader.h"
#include "ui/sheets/torrent_file_selection_sheet.h"
#include "ui/widgets/ui_style.h"
#include "ui/sheets/video_preview_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace tarvio::ui {
namespace {

// Shown in place of the list when there are no rows. The stretches above and below keep the icon
// and texts in the vertical middle.
QWidget *emptyStateWidget(QWidget *parent) {
    auto *view = new QWidget(parent);
    auto *column = new QVBoxLayout(view);
    column->setSpacing(16);
    column->addStretch();
    auto *icon = new QLabel(view);
    icon->setPixmap(UiStyle::symbolPixmap(QStringLiteral("arrow.down.circle"), 52, UiStyle::withOpacity(UiStyle::label(), 0.2),
                                          view->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(6);
    QLabel *title = UiStyle::label(L(QStringLiteral("empty.noDownloads")), UiStyle::font(16, QFont::Medium),
                                   UiStyle::secondaryLabel(), view);
    title->setAlignment(Qt::AlignCenter);
    QLabel *hint = UiStyle::label(L(QStringLiteral("empty.addHint")), UiStyle::font(13), UiStyle::tertiaryLabel(), view);
    hint->setAlignment(Qt::AlignCenter);
    texts->addWidget(title);
    texts->addWidget(hint);
    column->addLayout(texts);
    column->addStretch();
    return view;
}

} // namespace

// Without a loader from the caller the screen makes its own, as its child. The widgets and sheets
// are all created before the sync calls at the end, which use them; from then on changes arrive
// through the connected signals.
DownloadListScreen::DownloadListScreen(DownloadManager &manager, ThumbnailLoader *thumbnails, QWidget *parent)
    : QWidget(parent), m_manager(manager),
      m_thumbnails(thumbnails ? thumbnails : new ThumbnailLoader(manager.services(), this)),
      m_filtered(new TaskFilterModel(manager, this)) {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *top = new QWidget(this);
    top->setAutoFillBackground(true);
    auto *topColumn = new QVBoxLayout(top);
    topColumn->setContentsMargins(0, 0, 0, 0);
    topColumn->setSpacing(0);
    m_toolbar = new MainToolbar(manager, top);
    topColumn->addWidget(m_toolbar);
    topColumn->addWidget(UiStyle::divider(Qt::Horizontal, top));
    // The strip keeps its natural height, so that extra height goes to the list below.
    top->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    column->addWidget(top);

    m_banner = new CollectionImportBanner(this);
    column->addWidget(m_banner);
    m_bannerDivider = UiStyle::divider(Qt::Horizontal, this);
    column->addWidget(m_bannerDivider);

    auto *main = new QHBoxLayout;
    main->setSpacing(0);
    m_listOrEmpty = new QStackedWidget(this);
    m_list = new TaskListView(manager, *m_filtered, *m_thumbnails, m_listOrEmpty);
    m_list->setObjectName(QStringLiteral("taskList"));
    m_emptyState = emptyStateWidget(m_listOrEmpty);
    m_listOrEmpty->addWidget(m_list);
    m_listOrEmpty->addWidget(m_emptyState);
    main->addWidget(m_listOrEmpty, 1);
    m_searchDivider = UiStyle::divider(Qt::Vertical, this);
    main->addWidget(m_searchDivider);
    m_searchPanel = new SearchFilterPanel(manager, *m_filtered, this);
    main->addWidget(m_searchPanel);
    column->addLayout(main, 1);
    // The layout decides the panel's width but respects its maximum, so moving the maximum slides
    // the panel while the list takes or gives up the space.
    m_searchAnimation = new QPropertyAnimation(m_searchPanel, "maximumWidth", this);
    m_searchAnimation->setDuration(200);
    m_searchAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    // Hiding waits for the end of the animation, otherwise the panel would vanish before it had
    // shrunk. The flag is read at that moment and so reflects the latest request.
    connect(m_searchAnimation, &QPropertyAnimation::finished, this, [this] {
        m_searchPanel->setVisible(m_searchShown);
        m_searchDivider->setVisible(m_searchShown);
    });

    // The five dialogs stay for the life of the screen and just their content is exchanged. That
    // is why the sync functions look at content() to see what a dialog holds.
    m_loginSheet = new SheetDialog(this);
    m_previewSheet = new SheetDialog(this);
    m_deleteSheet = new SheetDialog(this);
    m_torrentSheet = new SheetDialog(this);
    m_detailSheet = new SheetDialog(this);
    m_loginSheet->setObjectName(QStringLiteral("loginSheet"));
    m_previewSheet->setObjectName(QStringLiteral("previewSheet"));
    m_deleteSheet->setObjectName(QStringLiteral("deleteSheet"));
    m_torrentSheet->setObjectName(QStringLiteral("torrentSheet"));
    m_detailSheet->setObjectName(QStringLiteral("detailSheet"));

    connect(m_toolbar, &MainToolbar::openSettingsRequested, this, &DownloadListScreen::openSettingsRequested);
    connect(m_toolbar, &MainToolbar::searchRequested, this, [this] { setSearchPanelShown(true); });
    connect(m_searchPanel, &SearchFilterPanel::closeRequested, this, [this] { setSearchPanelShown(false); });
    connect(m_list, &TaskListView::actionRequested, this, &DownloadListScreen::performRowAction);
    connect(m_banner, &CollectionImportBanner::resumeRequested, this, &DownloadListScreen::resumeCollectionImport);
    connect(m_banner, &CollectionImportBanner::retryRequested, this, &DownloadListScreen::retryCollectionImport);
    connect(m_banner, &CollectionImportBanner::dismissRequested, &m_manager.parseFlow(), &ParseFlow::dismissCollectionImport);
    // The filter can change its number of rows by inserting, removing or resetting, and each way
    // has to reach the switch between the list and the empty page.
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(m_filtered, signal, this, &DownloadListScreen::syncEmptyState);
    connect(m_filtered, &QAbstractItemModel::modelReset, this, &DownloadListScreen::syncEmptyState);
    connect(m_filtered, &QAbstractItemModel::layoutChanged, this, &DownloadListScreen::syncEmptyState);
    ParseFlow &flow = manager.parseFlow();
    connect(&flow, &ParseFlow::collectionImportProgressChanged, this, &DownloadListScreen::syncBanner);
    connect(&flow, &ParseFlow::collectionImportRunningChanged, this, &DownloadListScreen::syncBanner);
    connect(&flow, &ParseFlow::loginPromptChanged, this, &DownloadListScreen::syncLoginSheet);
    // One step of the flow may emit several of these. They share a handler that reads the flow's
    // whole state each time, so the order in which they arrive does not have to be known here.
    for (auto signal : {&ParseFlow::showPreviewSheetChanged, &ParseFlow::previewChanged, &ParseFlow::isParsingChanged,
                        &ParseFlow::parseErrorChanged, &ParseFlow::parseStepsChanged, &ParseFlow::currentRawInputChanged})
        connect(&flow, signal, this, &DownloadListScreen::syncPreviewSheet);
    connect(&manager.operations(), &TaskOperations::deleteFilesPromptChanged, this, &DownloadListScreen::syncDeleteSheet);
    connect(&manager.torrentPrompt(), &TorrentSelectionPrompt::changed, this, &DownloadListScreen::syncTorrentSheet);

    // Dismissing a sheet must also withdraw the state that called for it, here and in the handlers
    // below. If the flag stayed up, wantedSheet() would ask for the same sheet at the next sync.
    connect(m_loginSheet, &SheetDialog::dismissed, this, [this] { m_manager.parseFlow().setShowLoginPrompt(false); });
    // Esc and the window's close button are the cancel of whatever the preview sheet shows: a
    // running parse ends (its program is stopped) and a result is dropped, so the next input
    // shows its own result.
    connect(m_previewSheet, &SheetDialog::dismissed, this, [this] {
        ParseFlow &flow = m_manager.parseFlow();
        // Judged by the same function that syncPreviewSheet() uses to choose the content, so what
        // is dropped matches what the flow would show.
        switch (previewContent(flow)) {
        case PreviewContent::parsing:
            flow.cancelCurrentParse(true);
            break;
        case PreviewContent::video:
            // The flag goes down before the result is cleared. In the other order, a change
            // signalled in between would find the flag up and make syncPreviewSheet() build the
            // next content, for example the empty one, in a sheet that is closing.
            flow.setShowPreviewSheet(false);
            flow.setParsedVideoInfo(std::nullopt);
            break;
        case PreviewContent::directFile:
            flow.setShowPreviewSheet(false);
            flow.setParsedHTTPFileInfo(std::nullopt);
            break;
        case PreviewContent::collection:
            flow.setShowPreviewSheet(false);
            flow.setParsedCollectionPlan(std::nullopt);
            break;
        case PreviewContent::error:
            flow.setShowPreviewSheet(false);
            flow.setParseError(std::nullopt);
            break;
        case PreviewContent::empty:
            flow.setShowPreviewSheet(false);
            break;
        }
    });
    // As the prompt's cancel: the removal waiting for the answer is dropped.
    connect(m_deleteSheet, &SheetDialog::dismissed, this, [this] { m_manager.operations().cancelPendingRemoval(); });
    // Closing the torrent sheet's window abandons the magnet, as its cancel does.
    connect(m_torrentSheet, &SheetDialog::dismissed, this, [this] {
        // The dialog may hold the blank placeholder made by syncTorrentSheet() instead of a
        // selection sheet. The cast then gives null and there is nothing to cancel.
        if (auto *sheet = qobject_cast<TorrentFileSelectionSheet *>(m_torrentSheet->content()))
            sheet->cancel();
    });
    connect(m_detailSheet, &SheetDialog::dismissed, this, [this] { closeDetails(); });

    syncBanner();
    syncEmptyState();
    syncSearchPanel(false);
    // Sheets the manager has up already show once the window is on screen.
    QTimer::singleShot(0, this, [this] {
        // The screen may have been retired before the event loop got here. The sync functions
        // would then present sheets that retire() has just taken down.
        if (m_retired)
            return;
        syncLoginSheet();
        syncPreviewSheet();
        syncDeleteSheet();
        syncTorrentSheet();
    });
}

DownloadListScreen::~DownloadListScreen() = default;

// Detaches the screen from the manager and takes down its sheets. The connections go first, so
// that no signal sent while the sheets close can bring one back. Each part of the manager is a
// sender of its own and needs its own disconnect; the flag covers the start-up timer, which no
// disconnect reaches.
void DownloadListScreen::retire() {
    m_retired = true;
    disconnect(&m_manager, nullptr, this, nullptr);
    disconnect(&m_manager.parseFlow(), nullptr, this, nullptr);
    disconnect(&m_manager.operations(), nullptr, this, nullptr);
    disconnect(&m_manager.torrentPrompt(), nullptr, this, nullptr);
    for (SheetDialog *sheet : {m_loginSheet, m_previewSheet, m_deleteSheet, m_torrentSheet, m_detailSheet})
        sheet->present(false);
}

// The order of the tests is the priority: a result wins over a running parse, and a running parse
// over an error. With a parsed video and isParsing() both set the answer is video, so progress
// shows once the earlier results have been cleared. `empty` means that the flow has none of these.
DownloadListScreen::PreviewContent DownloadListScreen::previewContent(const ParseFlow &flow) {
    if (flow.parsedVideoInfo())
        return PreviewContent::video;
    if (flow.parsedHTTPFileInfo())
        return PreviewContent::directFile;
    if (flow.parsedCollectionPlan())
        return PreviewContent::collection;
    if (flow.isParsing())
        return PreviewContent::parsing;
    if (flow.parseError())
        return PreviewContent::error;
    return PreviewContent::empty;
}

// The row hands over an id and not the item, which is looked up again here; if the task has left
// the model in the meantime, the action is dropped.
void DownloadListScreen::performRowAction(RowAction action, const QUuid &id) {
    const DownloadItem *item = m_manager.itemsModel()->item(id);
    if (!item)
        return;
    switch (action) {
    case RowAction::details:
        showDetails(id);
        break;
    case RowAction::play:
        m_manager.operations().openDownloadedFile(*item);
        break;
    case RowAction::start:
        m_manager.operations().startItem(id);
        break;
    case RowAction::pause:
        m_manager.operations().pauseItem(id);
        break;
    case RowAction::reveal:
        m_manager.operations().showItemInFinder(*item);
        break;
    case RowAction::remove:
        m_manager.operations().removeItem(id);
        break;
    }
}

// Builds a new details view for the task, even if its details are already open. The stored record
// is optional: an item without a database id, or one whose read fails, is shown from the list item
// alone.
void DownloadListScreen::showDetails(const QUuid &id) {
    const DownloadItem *item = m_manager.itemsModel()->item(id);
    if (!item)
        return;
    DatabaseManager &store = *m_manager.services().taskStore;
    std::optional<DownloadTaskRecord> record;
    if (item->dbId) {
        if (auto read = store.fetchTask(*item->dbId))
            record = *read;
    }
    // The test for a record has to come first, since the rest reads through it. A task that is no
    // torrent gets no folder.
    const auto torrentFolder = record && isTorrentTask(record, record->url) ? torrentTaskFolder(*record, store) : std::nullopt;
    // This is what makes wantedSheet() ask for the details. If a sheet of higher priority is up,
    // the details wait with their content ready and appear once that sheet is no longer wanted.
    m_detailItem = id;
    auto *view =
        new TaskDetailView(*item, record, m_manager.settings().downloadPath(), *m_thumbnails, torrentFolder);
    connect(view, &TaskDetailView::closeRequested, this, &DownloadListScreen::closeDetails);
    m_detailSheet->setContent(view);
    presentWantedSheet();
}

// Serves both the view's close button and the dismissal of its dialog. With the id cleared the
// details are no longer wanted, and another waiting sheet can take the place.
void DownloadListScreen::closeDetails() {
    m_detailItem.reset();
    presentWantedSheet();
}

// The order of the tests is the priority. A question about deleting files, for example, takes the
// place of an open torrent sheet; the torrent prompt is not cancelled by that, and it is wanted
// again after the answer if it is still open.
DownloadListScreen::Sheet DownloadListScreen::wantedSheet() const {
    const ParseFlow &flow = m_manager.parseFlow();
    if (flow.showLoginPrompt())
        return Sheet::login;
    if (flow.showPreviewSheet())
        return Sheet::preview;
    if (m_manager.operations().deleteFilesQuestion())
        return Sheet::deleteFiles;
    if (m_manager.torrentPrompt().isOpen() || keepsTimedOutTorrentSheet())
        return Sheet::torrent;
    if (m_detailItem)
        return Sheet::detail;
    return Sheet::none;
}

// The timeout view stays wanted after the prompt has closed, until the user answers it. Without
// this the sheet would go away together with the selection and the message could not be read. A
// placeholder or an empty dialog fails the cast and gives false.
bool DownloadListScreen::keepsTimedOutTorrentSheet() const {
    const auto *sheet = qobject_cast<const TorrentFileSelectionSheet *>(m_torrentSheet->content());
    return sheet && sheet->currentView() == TorrentFileSelectionSheet::View::timeout && !sheet->isAnswered();
}

// The one place where a sheet is brought up, so two cannot be asked for at once. The answer of
// wantedSheet() is taken once and used for both passes; with `none` no entry matches, and all five
// are put away.
void DownloadListScreen::presentWantedSheet() {
    const Sheet wanted = wantedSheet();
    const std::pair<Sheet, SheetDialog *> sheets[] = {{Sheet::login, m_loginSheet},
                                                      {Sheet::preview, m_previewSheet},
                                                      {Sheet::deleteFiles, m_deleteSheet},
                                                      {Sheet::torrent, m_torrentSheet},
                                                      {Sheet::detail, m_detailSheet}};
    // The one going first, then the one coming: two window-modal sheets never overlap.
    for (const auto &[sheet, dialog] : sheets) {
        if (sheet != wanted)
            dialog->present(false);
    }
    for (const auto &[sheet, dialog] : sheets) {
        if (sheet == wanted)
            dialog->present(true);
    }
}

// Goes on with an import that still has entries waiting. Without progress, or with nothing
// pending, the call does nothing.
void DownloadListScreen::resumeCollectionImport() {
    ParseFlow &flow = m_manager.parseFlow();
    const auto &progress = flow.collectionImportProgress();
    if (!progress || progress->pendingItems.isEmpty())
        return;
    // A second pass beside a running one would parse the same pending entries twice.
    if (flow.isCollectionImportRunning())
        return;
    // An old error left in place would be what previewContent() picks whenever the flow has
    // neither a result nor a running parse.
    flow.setParseError(std::nullopt);
    flow.continueCollectionImportIfNeeded();
}

// Unlike resuming, this does not ask for pending entries: an import that has been through its
// whole list can still have failures to repeat. It is refused while a pass is running.
void DownloadListScreen::retryCollectionImport() {
    ParseFlow &flow = m_manager.parseFlow();
    if (!flow.collectionImportProgress() || flow.isCollectionImportRunning())
        return;
    flow.setParseError(std::nullopt);
    flow.retryCollectionImportFailures();
}

// Closes the error and sends the same input through the flow again after a short delay. The input
// is read when the timer fires, not when the button is pressed, so an input that has changed in
// between is the one parsed. The lambda uses the flow and not the screen.
void DownloadListScreen::retryParse() {
    ParseFlow *flow = &m_manager.parseFlow();
    flow->setParseError(std::nullopt);
    flow->setShowPreviewSheet(false);
    // The flow is the timer's context: gone with it, the retry is dropped.
    QTimer::singleShot(kRetryDelayMs, flow,
                       [flow] { flow->handleAddUrl(flow->currentRawInput(), QStringLiteral("manual")); });
}

// The divider is a separate widget in the column and goes by the banner's own test, so that no
// stray line remains when there is no banner.
void DownloadListScreen::syncBanner() {
    const ParseFlow &flow = m_manager.parseFlow();
    m_banner->setProgress(flow.collectionImportProgress(), flow.isCollectionImportRunning());
    m_bannerDivider->setVisible(CollectionImportBanner::isShown(flow.collectionImportProgress()));
}

// Counts the rows that pass the filter, not the stored tasks: a search without a match brings up
// the empty page too.
void DownloadListScreen::syncEmptyState() {
    m_listOrEmpty->setCurrentWidget(m_filtered->rowCount() == 0 ? m_emptyState : static_cast<QWidget *>(m_list));
}

// A repeated request stops here. It would otherwise run the animation again from its start value
// and make an open panel slide in a second time.
void DownloadListScreen::setSearchPanelShown(bool shown) {
    if (m_searchShown == shown)
        return;
    m_searchShown = shown;
    syncSearchPanel(true);
}

// Applies m_searchShown to the panel and its divider, either at once or by sliding. A screen that
// is not visible skips the animation, as at construction.
void DownloadListScreen::syncSearchPanel(bool animated) {
    const bool shown = m_searchShown;
    m_searchAnimation->stop();
    if (!animated || !isVisible()) {
        // An animation may have left the maximum at 0 or been stopped on its way. Without the full
        // width restored, a panel made visible here could stay collapsed.
        m_searchPanel->setMaximumWidth(SearchFilterPanel::kWidth);
        m_searchPanel->setVisible(shown);
        m_searchDivider->setVisible(shown);
        return;
    }
    // Needed in both directions: a hidden panel could not be seen growing, and one that closes has
    // to stay visible while it shrinks. The handler of the animation's end hides it.
    m_searchPanel->setVisible(true);
    m_searchDivider->setVisible(true);
    m_searchAnimation->setStartValue(shown ? 0 : SearchFilterPanel::kWidth);
    m_searchAnimation->setEndValue(shown ? SearchFilterPanel::kWidth : 0);
    m_searchAnimation->start();
}

// A prompt is made when one is wanted and the dialog has none, so repeated signals leave the
// prompt on screen alone. When the flag has gone down, just the last call matters and takes the
// sheet away.
void DownloadListScreen::syncLoginSheet() {
    if (m_manager.parseFlow().showLoginPrompt() && !m_loginSheet->content()) {
        auto *prompt = new LoginPrompt(m_manager);
        connect(prompt, &LoginPrompt::loginRequested, this, &DownloadListScreen::loginWindowRequested);
        m_loginSheet->setContent(prompt);
    }
    presentWantedSheet();
}

// Brings the preview sheet in line with the flow. The content is rebuilt when its kind changes or
// its result is replaced; a signal that changes neither leaves the widgets in place, so choices
// made in a preview survive it. Progress and error views are refreshed on each pass instead.
void DownloadListScreen::syncPreviewSheet() {
    ParseFlow &flow = m_manager.parseFlow();
    // Nothing is built while the flow does not want the sheet; the call lets it go and gives way
    // to the next one in line.
    if (!flow.showPreviewSheet()) {
        presentWantedSheet();
        return;
    }
    const PreviewContent wanted = previewContent(flow);
    // A result replaced while the sheet stays up gets a sheet of its own, with choices made
    // afresh.
    const auto *fileSheet = qobject_cast<const HTTPFilePreviewSheet *>(m_previewSheet->content());
    const auto *collectionSheet = qobject_cast<const CollectionPreviewSheet *>(m_previewSheet->content());
    const auto *videoSheet = qobject_cast<const VideoPreviewSheet *>(m_previewSheet->content());
    // The comparison with the flow's result runs only for the wanted kind. previewContent() names
    // a kind only if its result is set, which is what allows the dereference here and in the cases
    // below.
    const bool replaced = (wanted == PreviewContent::directFile && fileSheet &&
                           fileSheet->metadata() != *flow.parsedHTTPFileInfo()) ||
                          (wanted == PreviewContent::collection && collectionSheet &&
                           collectionSheet->plan() != *flow.parsedCollectionPlan()) ||
                          (wanted == PreviewContent::video && videoSheet &&
                           videoSheet->choices().info() != *flow.parsedVideoInfo());
    if (m_shownPreview != wanted || replaced) {
        // Forgets the views of the old content before it is exchanged. The updates at the end of
        // the function then reach a view made in this pass, or none.
        m_parsingView = nullptr;
        m_errorView = nullptr;
        QWidget *content = nullptr;
        ParseFlow *const parse = &flow;
        switch (wanted) {
        case PreviewContent::video: {
            auto *sheet = new VideoPreviewSheet(*flow.parsedVideoInfo(), m_manager.services(), m_manager.settings().downloadPath());
            connect(sheet, &VideoPreviewSheet::downloadRequested, this, [parse](DownloadTaskCreationRequest request) {
                // A copy, so the enqueueing below does not depend on what lowering the flag does
                // to the flow's result. If the result has already gone, the click is ignored.
                const auto info = parse->parsedVideoInfo();
                if (!info)
                    return;
                parse->setShowPreviewSheet(false);
                // The raw input is known to the flow and not to the sheet, so it is added to the
                // request here.
                request.currentRawInput = parse->currentRawInput();
                parse->enqueueDownloadFromRequest(*info, request, parse->currentRawInput());
            });
            // As on dismissal, the flag goes down before the result is cleared; the cancel
            // handlers of the other results and of the error keep the same order.
            connect(sheet, &VideoPreviewSheet::cancelRequested, this, [parse] {
                parse->setShowPreviewSheet(false);
                parse->setParsedVideoInfo(std::nullopt);
            });
            content = sheet;
            break;
        }
        case PreviewContent::directFile: {
            auto *sheet = new HTTPFilePreviewSheet(*flow.parsedHTTPFileInfo(), m_manager.settings().downloadPath());
            connect(sheet, &HTTPFilePreviewSheet::downloadRequested, this,
                    [parse](const QString &fileName) { parse->startHTTPFileDownloadFromPreview(fileName); });
            connect(sheet, &HTTPFilePreviewSheet::cancelRequested, this, [parse] {
                parse->setShowPreviewSheet(false);
                parse->setParsedHTTPFileInfo(std::nullopt);
            });
            content = sheet;
            break;
        }
        case PreviewContent::collection: {
            auto *sheet = new CollectionPreviewSheet(*flow.parsedCollectionPlan());
            connect(sheet, &CollectionPreviewSheet::importRequested, this,
                    [parse] { parse->startCollectionImportFromPreview(std::nullopt); });
            connect(sheet, &CollectionPreviewSheet::cancelRequested, this, [parse] {
                parse->setShowPreviewSheet(false);
                parse->setParsedCollectionPlan(std::nullopt);
            });
            content = sheet;
            break;
        }
        case PreviewContent::parsing:
            m_parsingView = new ParsingProgressView;
            connect(m_parsingView, &ParsingProgressView::cancelRequested, this, [parse] { parse->cancelCurrentParse(true); });
            content = m_parsingView;
            break;
        case PreviewContent::error:
            m_errorView = new ParsingErrorView;
            connect(m_errorView, &ParsingErrorView::retryRequested, this, &DownloadListScreen::retryParse);
            connect(m_errorView, &ParsingErrorView::cancelRequested, this, [parse] {
                parse->setShowPreviewSheet(false);
                parse->setParseError(std::nullopt);
            });
            content = m_errorView;
            break;
        case PreviewContent::empty:
            // The flag is up but there is no result, parse or error to show. The blank widget has
            // a fixed size so that the sheet does not collapse around it.
            content = new QWidget;
            content->setFixedSize(680, 480);
            break;
        }
        // The kind is recorded together with the content, and the next signal is compared with it
        // to decide whether a rebuild is needed.
        m_previewSheet->setContent(content);
        m_shownPreview = wanted;
    }
    // Outside the rebuild on purpose: this is how a new step or a changed input reaches a progress
    // view that is already up.
    if (m_parsingView)
        m_parsingView->setState(flow.currentRawInput(), flow.parseUrlSource(), flow.parseSteps());
    if (m_errorView)
        m_errorView->setError(flow.parseError().value_or(ParseNotice{}));
    presentWantedSheet();
}

// The prompt is built when a question is open and the dialog has no content yet. Further signals
// for the same question keep the prompt that is there.
void DownloadListScreen::syncDeleteSheet() {
    if (m_manager.operations().deleteFilesQuestion() && !m_deleteSheet->content())
        m_deleteSheet->setContent(new DeleteFilesPrompt(m_manager));
    presentWantedSheet();
}

// While the prompt is open, a new selection gets a new sheet, the same selection keeps its sheet
// with the choices made in it, and no selection gets a blank placeholder. Once the prompt is
// closed the content is not touched, which is what lets keepsTimedOutTorrentSheet() find the
// timeout view.
void DownloadListScreen::syncTorrentSheet() {
    PendingTorrentSelection *selection = m_manager.torrentPrompt().selection();
    if (m_manager.torrentPrompt().isOpen()) {
        auto *shown = qobject_cast<TorrentFileSelectionSheet *>(m_torrentSheet->content());
        // Selections are compared by identity, not by content: another object means another sheet,
        // even for equal files.
        if (selection && (!shown || shown->selection() != selection)) {
            auto *sheet = new TorrentFileSelectionSheet(*selection);
            // Every answer makes the manager withdraw the selection, which closes the sheet; a
            // manager that kept it up anyway is followed.
            connect(sheet, &TorrentFileSelectionSheet::closeRequested, this, &DownloadListScreen::syncTorrentSheet);
            m_torrentSheet->setContent(sheet);
        } else if (!selection && (shown || !m_torrentSheet->content())) {
            // Up without a selection: an empty sheet until the manager clears the flag.
            auto *empty = new QWidget;
            // As large as the real sheet, so that the dialog need not change size when a selection
            // arrives. The condition above leaves an existing placeholder alone instead of
            // rebuilding it on each signal.
            empty->setFixedSize(TorrentFileSelectionSheet::kWidth, TorrentFileSelectionSheet::kHeight);
            m_torrentSheet->setContent(empty);
        }
    }
    presentWantedSheet();
}

} // namespace tarvio::ui
