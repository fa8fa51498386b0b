#pragma once

#include "manager/download_manager.h"
#include "ui/list/task_row_delegate.h"

#include <QUuid>
#include <QWidget>

#include <optional>

class QFrame;
class QPropertyAnimation;
class QStackedWidget;

namespace tarvio::ui {

class CollectionImportBanner;
class MainToolbar;
class ParsingErrorView;
class ParsingProgressView;
class SearchFilterPanel;
class SheetDialog;
class TaskFilterModel;
class TaskListView;
class ThumbnailLoader;

// The whole content of the main window: the toolbar, the collection-import banner, the task
// list (or its empty state) with the search panel sliding in at the right, and the sheets of
// the window. Which sheet is up follows the parse flow, the delete-files question of the task
// operations and the torrent prompt (and the list's own detail task), one sheet at a time: the
// first that is wanted in the order login prompt, preview, delete prompt, torrent files, details
// is shown and the others wait hidden until it goes. The preview sheet's content follows the
// parse flow. Esc and the window's close button are each sheet's cancel (on the parsing view and
// a preview that cancels the parse). A torrent sheet whose metadata timed out stays up on its
// timeout view until the user closes it, though the manager has given the magnet up. Every
// action is one call of the manager or of an object it hands the window. Main thread only.
class DownloadListScreen final : public QWidget {
    Q_OBJECT

public:
    // What the preview sheet shows, first match wins.
    enum class PreviewContent { video, directFile, collection, parsing, error, empty };

    // `thumbnails` is the window's loader of remote thumbnails, which outlives the screen's
    // rebuilds; without one the screen keeps a loader of its own.
    explicit DownloadListScreen(DownloadManager &manager, ThumbnailLoader *thumbnails = nullptr, QWidget *parent = nullptr);
    ~DownloadListScreen() override;

    [[nodiscard]] static PreviewContent previewContent(const ParseFlow &flow);

    [[nodiscard]] MainToolbar *toolbar() const { return m_toolbar; }
    [[nodiscard]] TaskListView *listView() const { return m_list; }
    [[nodiscard]] ThumbnailLoader &thumbnailLoader() const { return *m_thumbnails; }
    [[nodiscard]] TaskFilterModel *filterModel() const { return m_filtered; }
    [[nodiscard]] CollectionImportBanner *banner() const { return m_banner; }
    [[nodiscard]] SearchFilterPanel *searchPanel() const { return m_searchPanel; }
    [[nodiscard]] QWidget *emptyState() const { return m_emptyState; }
    [[nodiscard]] SheetDialog *loginSheet() const { return m_loginSheet; }
    [[nodiscard]] SheetDialog *previewSheet() const { return m_previewSheet; }
    [[nodiscard]] SheetDialog *deleteSheet() const { return m_deleteSheet; }
    [[nodiscard]] SheetDialog *torrentSheet() const { return m_torrentSheet; }
    [[nodiscard]] SheetDialog *detailSheet() const { return m_detailSheet; }
    [[nodiscard]] std::optional<PreviewContent> shownPreviewContent() const { return m_shownPreview; }
    // The sheet that is up (or about to be), none when the window takes input.
    enum class Sheet { none, login, preview, deleteFiles, torrent, detail };
    [[nodiscard]] Sheet wantedSheet() const;
    // Whether the search panel is open (or opening); the panel slides in and out while the
    // screen is on view.
    [[nodiscard]] bool isSearchPanelShown() const { return m_searchShown; }
    void setSearchPanelShown(bool shown);

    // The screen is being replaced: it follows the manager no more, and its sheets go without a
    // dismissal. Its owner deletes it later.
    void retire();

    // Carries out a row's button or context menu action on the task.
    void performRowAction(RowAction action, const QUuid &id);
    // Opens the detail sheet for the task (its stored record read now).
    void showDetails(const QUuid &id);
    void closeDetails();
    // The banner's buttons.
    void resumeCollectionImport();
    void retryCollectionImport();
    // The error view's retry: closes the sheet now and hands the current input to the intake
    // again after kRetryDelay.
    void retryParse();
    static constexpr int kRetryDelayMs = 300;

signals:
    void openSettingsRequested();
    // The login prompt's "sign in": open the site's login window.
    void loginWindowRequested(const QString &site, const QString &loginUrl);

private:
    void syncBanner();
    void syncEmptyState();
    void syncSearchPanel(bool animated);
    void syncLoginSheet();
    void syncPreviewSheet();
    void syncDeleteSheet();
    void syncTorrentSheet();
    // Shows the wanted sheet and hides every other one without announcing a dismissal.
    void presentWantedSheet();
    // A torrent sheet on its timeout view that the user has not closed yet.
    [[nodiscard]] bool keepsTimedOutTorrentSheet() const;

    DownloadManager &m_manager;
    ThumbnailLoader *m_thumbnails;
    TaskFilterModel *m_filtered;
    MainToolbar *m_toolbar;
    CollectionImportBanner *m_banner;
    QFrame *m_bannerDivider;
    QStackedWidget *m_listOrEmpty;
    TaskListView *m_list;
    QWidget *m_emptyState;
    QFrame *m_searchDivider;
    SearchFilterPanel *m_searchPanel;
    QPropertyAnimation *m_searchAnimation;
    bool m_searchShown = false;

    SheetDialog *m_loginSheet;
    SheetDialog *m_previewSheet;
    SheetDialog *m_deleteSheet;
    SheetDialog *m_torrentSheet;
    SheetDialog *m_detailSheet;
    std::optional<PreviewContent> m_shownPreview;
    ParsingProgressView *m_parsingView = nullptr;
    ParsingErrorView *m_errorView = nullptr;
    std::optional<QUuid> m_detailItem;
    bool m_retired = false;
};

} // namespace tarvio::ui
