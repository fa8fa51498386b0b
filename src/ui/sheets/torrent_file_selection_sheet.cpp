/*
 * Lets the user choose which files of a torrent to download, and sends that choice back to the
 * pending selection it was opened for. The selection's signals drive the sheet: it shows a waiting
 * page or a timeout page while resolving goes on, and the file list afterwards. A new file list
 * becomes a tree in the model, either at once or on a background thread, and m_listReady stays
 * false until that tree is in place, which holds back everything that reads or changes ticks.
 * Clicks and keys change ticks in the model, whose signal refreshes the summary and the buttons.
 * Every way out goes through answer(), which replies to the selection first and then asks to be
 * closed.
 */
#include "ui/sheets/torrent_file_selection_sheet.h"

#include "platform/dispatch.h"
#include "storage/localization.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/byte_text.h"
#include "ui/widgets/busy_indicator.h"
#include "ui/widgets/text_elision.h"
#include "ui/sheets/torrent_file_tree_model.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace tarvio::ui {
namespace {

constexpr int kPadding = 16;
constexpr int kCheckSize = 16;

constexpr int kRowHeight = 42;
// A tree of at most this many rows opens with every folder open.
constexpr int kExpandedNodes = 2000;

// The list's keyboard: Space ticks or unticks the current row; the arrows move as in any tree.
class FileTreeView final : public QTreeView {
public:
    explicit FileTreeView(QWidget *parent) : QTreeView(parent) {}
    // Called with the current row when Space is pressed; while it is empty, Space does nothing.
    std::function<void(const QModelIndex &)> onToggle;

protected:
    void keyPressEvent(QKeyEvent *event) override {
        // Plain Space is consumed even without a current row, so the base class never applies its
        // own meaning to it. Space with a modifier still goes to the base class.
        if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
            if (currentIndex().isValid() && onToggle)
                onToggle(currentIndex());
            event->accept();
            return;
        }
        QTreeView::keyPressEvent(event);
    }
};

// One row: the tick, the name (shortened in the middle) and, below it, the size; a folder's
// size line counts its files too.
class FileRowDelegate final : public QStyledItemDelegate {
public:
    explicit FileRowDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

    // The height is the same for files and folders, which the view's uniform row heights rely on.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override {
        return {option.rect.width(), kRowHeight};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // Leaves a one-pixel gap above and below, so neighbouring highlights do not touch: a row
        // of 42 pixels gets a highlight of 40.
        const QRect row = option.rect.adjusted(0, 1, -2, -1);
        QColor fill = Qt::transparent;
        // Selection wins over hover, and its fill is twice as strong while the list has the
        // keyboard. A row that is neither stays transparent and skips the drawing below.
        if (option.state & QStyle::State_Selected)
            fill = UiStyle::withOpacity(UiStyle::accent(), (option.state & QStyle::State_HasFocus) ? 0.16 : 0.08);
        else if (option.state & QStyle::State_MouseOver)
            fill = UiStyle::withOpacity(UiStyle::label(), 0.05);
        if (fill.alpha() > 0) {
            painter->setPen(Qt::NoPen);
            painter->setBrush(fill);
            painter->drawRoundedRect(row, 6, 6);
        }
        const auto state = Qt::CheckState(index.data(Qt::CheckStateRole).toInt());
        const QString symbol = state == Qt::Checked          ? QStringLiteral("checkmark.square.fill")
                               : state == Qt::PartiallyChecked ? QStringLiteral("minus.square.fill")
                                                               : QStringLiteral("square");
        const QColor tint = state == Qt::Unchecked ? UiStyle::secondaryLabel() : UiStyle::accent();
        // The symbol is drawn at the device's pixel ratio to stay sharp on high-density screens.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const int checkTop = row.top() + (row.height() - kCheckSize) / 2;
        painter->drawPixmap(row.left() + 8, checkTop, UiStyle::symbolPixmap(symbol, kCheckSize, tint, ratio));

        const int textLeft = row.left() + 8 + kCheckSize + 8;
        // Never negative, however narrow the row. For a 300-pixel item the highlight is 298 wide
        // and the text starts 32 from its left edge, which leaves 297 - 8 - 32 = 257 pixels.
        const int textWidth = std::max(0, row.right() - 8 - textLeft);
        const QFont nameFont = UiStyle::font(13);
        const QFont sizeFont = UiStyle::font(11);
        const QFontMetrics nameMetrics(nameFont);
        const QFontMetrics sizeMetrics(sizeFont);
        // Centres the two lines and the 2 pixels between them as one block: with line heights of
        // 16 and 13, (40 - 16 - 2 - 13) / 2 puts the name 4 pixels below the highlight's top.
        const int top = row.top() + (row.height() - nameMetrics.height() - 2 - sizeMetrics.height()) / 2;
        painter->setFont(nameFont);
        painter->setPen(UiStyle::label());
        painter->drawText(QRect(textLeft, top, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          nameMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideMiddle, textWidth));
        const qint64 bytes = index.data(TorrentFileTreeModel::bytesRole).toLongLong();
        const QString detail = index.data(TorrentFileTreeModel::isFolderRole).toBool()
                                   ? TorrentFileSelectionSheet::folderDetailText(
                                         index.data(TorrentFileTreeModel::fileCountRole).toInt(), bytes)
                                   : TorrentFileSelectionSheet::fileSizeText(bytes);
        painter->setFont(sizeFont);
        painter->setPen(UiStyle::secondaryLabel());
        painter->drawText(QRect(textLeft, top + nameMetrics.height() + 2, textWidth, sizeMetrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter, sizeMetrics.elidedText(detail, Qt::ElideRight, textWidth));
        painter->restore();
    }
};

// Returns the label it was given, so that a label can be made, centred and added in one
// expression.
QLabel *centred(QLabel *label) {
    label->setAlignment(Qt::AlignCenter);
    label->setTextFormat(Qt::PlainText);
    return label;
}

} // namespace

QString TorrentFileSelectionSheet::fileSizeText(qint64 bytes) {
    // Below 1024 the exact count is shown, with its own wording for a single byte. A negative size
    // reads as 0, and 1024 is the first value handed to ByteText.
    if (bytes < 1024)
        return bytes == 1 ? L(QStringLiteral("torrent.oneByte"))
                          : L(QStringLiteral("torrent.bytes")).arg(std::max<qint64>(bytes, 0));
    // The units of the task rows, so that the sheet and the row count the same files alike.
    return ByteText::bytes(bytes);
}

// Files are matched by their own index, not by their place in the list. The count is simply the
// size of the set, so the set should hold only indexes that occur in the list. With files 0, 1 and
// 2 of 100, 200 and 300 bytes and {0, 2} selected, the summary is made from 2, 3 and 400.
QString TorrentFileSelectionSheet::summaryText(const QList<TorrentFileInfo> &files, const QSet<int> &selected) {
    qint64 total = 0;
    for (const auto &file : files) {
        if (selected.contains(file.fileIndex()))
            total += file.fileLength();
    }
    return summaryText(int(selected.size()), int(files.size()), total);
}

QString TorrentFileSelectionSheet::summaryText(int selectedCount, int fileCount, qint64 selectedBytes) {
    // A size wraps as a whole, never between its number and its unit.
    const QString size = fileSizeText(selectedBytes).replace(QLatin1Char(' '), QChar(QChar::Nbsp));
    // The text for a one-file torrent has no place for the total, so it takes two values where the
    // general one takes three.
    if (fileCount == 1)
        return L(QStringLiteral("torrent.summaryOfOne")).arg(selectedCount).arg(size);
    return L(QStringLiteral("torrent.summary")).arg(selectedCount).arg(fileCount).arg(size);
}

QString TorrentFileSelectionSheet::folderDetailText(int fileCount, qint64 bytes) {
    const QString size = fileSizeText(bytes);
    if (fileCount == 1)
        return L(QStringLiteral("torrent.folderDetailOne")).arg(size);
    return L(QStringLiteral("torrent.folderDetail")).arg(fileCount).arg(size);
}

// The selection and the model are set before the body runs, because the pages read the address and
// attach the model while they are being built. The signals report only changes, so the three calls
// at the end bring the sheet to the selection's present state.
TorrentFileSelectionSheet::TorrentFileSelectionSheet(PendingTorrentSelection &selection, QWidget *parent)
    : QWidget(parent), m_selection(&selection), m_model(new TorrentFileTreeModel(this)) {
    setFixedSize(kWidth, kHeight);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_views = new QStackedWidget(this);
    m_waiting = buildWaitingView();
    m_timeout = buildTimeoutView();
    m_fileList = buildFileListView();
    m_views->addWidget(m_waiting);
    m_views->addWidget(m_timeout);
    m_views->addWidget(m_fileList);
    column->addWidget(m_views);

    // These shortcuts work only while the keyboard is in the sheet or one of its children.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &TorrentFileSelectionSheet::cancel);
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *confirm = new QShortcut(QKeySequence(key), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(confirm, &QShortcut::activated, this, [this] {
            // Return means nothing on the waiting and timeout pages. When the sheet sits in a
            // SheetDialog, a focused push button takes the key before this shortcut sees it.
            if (currentView() == View::fileList)
                downloadSelected();
        });
    }

    connect(&selection, &PendingTorrentSelection::filesChanged, this, &TorrentFileSelectionSheet::rebuildTree);
    connect(&selection, &PendingTorrentSelection::isResolvingChanged, this, [this] {
        // Every end of resolving starts from all files ticked, whatever was ticked before (a
        // tree still being read comes with every file ticked).
        if (m_selection && !m_selection->isResolving() && m_listReady)
            m_model->setAllTicked(true);
        syncView();
        syncSelection();
    });
    connect(&selection, &PendingTorrentSelection::didTimeoutChanged, this, &TorrentFileSelectionSheet::syncView);
    connect(m_model, &TorrentFileTreeModel::ticksChanged, this, &TorrentFileSelectionSheet::syncSelection);

    rebuildTree();
    syncView();
    syncSelection();
}

// Derived from the page on show, so there is no second record of the state to keep in step.
TorrentFileSelectionSheet::View TorrentFileSelectionSheet::currentView() const {
    if (m_views->currentWidget() == m_fileList)
        return View::fileList;
    return m_views->currentWidget() == m_timeout ? View::timeout : View::waiting;
}

// Each page needs a button of its own, since a widget can have only one parent. The button shows
// just an icon, so the tooltip and the accessible name carry its meaning.
QToolButton *TorrentFileSelectionSheet::closeButton(QWidget *parent) {
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(QIcon(UiStyle::symbolPixmap(QStringLiteral("xmark.circle.fill"), 22,
                                                UiStyle::withOpacity(UiStyle::label(), 0.35), devicePixelRatioF())));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(L(QStringLiteral("torrent.cancel")));
    button->setAccessibleName(L(QStringLiteral("torrent.cancel")));
    button->setStyleSheet(QStringLiteral("QToolButton{border:none;background:transparent;padding:0;}"));
    connect(button, &QToolButton::clicked, this, &TorrentFileSelectionSheet::cancel);
    return button;
}

QLabel *TorrentFileSelectionSheet::addressLabel(QWidget *parent, int maxLines, int fontSize, Qt::Alignment alignment,
                                                int width) {
    // Read once, when the page is built. The label has not been laid out by then, so the caller
    // passes the width to fit the text to.
    const QString address = m_selection ? m_selection->magnetUrl() : QString();
    QLabel *label = UiStyle::label(QString(), UiStyle::font(fontSize), UiStyle::secondaryLabel(), parent);
    label->setObjectName(QStringLiteral("magnetUrl"));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(alignment);
    label->setText(TextElision::fitToLines(address, label->font(), width, maxLines, Qt::ElideMiddle));
    // The visible text may be shortened in the middle; the tooltip has the address in full.
    label->setToolTip(address);
    label->setVisible(!address.isEmpty());
    return label;
}

QWidget *TorrentFileSelectionSheet::buildWaitingView() {
    auto *view = new QWidget(this);
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 12, 12, 0);
    top->addStretch();
    m_waitingClose = closeButton(view);
    top->addWidget(m_waitingClose);
    column->addLayout(top);
    // This stretch and the one after the hint centre the content between them, and the fixed space
    // at the bottom makes up for the close button's row at the top.
    column->addStretch();
    column->addWidget(new BusyIndicator(20, view), 0, Qt::AlignHCenter);
    column->addWidget(centred(UiStyle::label(L(QStringLiteral("torrent.waitingTitle")), UiStyle::font(13),
                                             UiStyle::secondaryLabel(), view)));
    column->addWidget(addressLabel(view, 2, 11, Qt::AlignCenter, kWidth - 40), 0, Qt::AlignHCenter);
    column->addWidget(centred(UiStyle::label(L(QStringLiteral("torrent.waitingHint")), UiStyle::font(11),
                                             UiStyle::secondaryLabel(), view)));
    column->addStretch();
    column->addSpacing(28);
    return view;
}

// Closing is the only action offered here, but the sheet still listens: if resolving ends after
// the timeout, syncView() replaces this page with the file list.
QWidget *TorrentFileSelectionSheet::buildTimeoutView() {
    auto *view = new QWidget(this);
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 12, 12, 0);
    top->addStretch();
    m_timeoutClose = closeButton(view);
    top->addWidget(m_timeoutClose);
    column->addLayout(top);
    column->addStretch();
    auto *icon = new QLabel(view);
    icon->setPixmap(UiStyle::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), 32, UiStyle::orange(),
                                          devicePixelRatioF()));
    column->addWidget(centred(icon));
    column->addWidget(centred(UiStyle::label(L(QStringLiteral("torrent.timeoutTitle")), UiStyle::font(14, QFont::DemiBold), UiStyle::label(), view)));
    QLabel *message = centred(UiStyle::label(L(QStringLiteral("torrent.timeoutMessage")), UiStyle::font(13),
                                             UiStyle::secondaryLabel(), view));
    message->setWordWrap(true);
    message->setContentsMargins(20, 0, 20, 0);
    column->addWidget(message);
    column->addWidget(addressLabel(view, 2, 11, Qt::AlignCenter, kWidth - 40), 0, Qt::AlignHCenter);
    column->addStretch();
    column->addSpacing(28);
    return view;
}

// Only the middle part switches between a spinner and the tree. The header and footer stay, so the
// user can cancel or download everything while a long list is still being read.
QWidget *TorrentFileSelectionSheet::buildFileListView() {
    auto *view = new QWidget(this);
    auto *column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QVBoxLayout;
    header->setContentsMargins(kPadding, 14, kPadding, 12);
    header->setSpacing(4);
    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(UiStyle::label(L(QStringLiteral("torrent.chooseFiles")), UiStyle::font(14, QFont::DemiBold), UiStyle::label(), view));
    titleRow->addStretch();
    m_selectAll = new QPushButton(L(QStringLiteral("torrent.selectAll")), view);
    m_selectAll->setCursor(Qt::PointingHandCursor);
    m_selectAll->setFlat(true);
    m_selectAll->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;color:%1;font-size:12px;padding:2px 0;}"
                                              "QPushButton:pressed{color:%2;}")
                                   .arg(UiStyle::css(UiStyle::accent()), UiStyle::css(UiStyle::accent().darker(130))));
    connect(m_selectAll, &QPushButton::clicked, this, &TorrentFileSelectionSheet::toggleAll);
    titleRow->addWidget(m_selectAll);
    header->addLayout(titleRow);
    header->addWidget(addressLabel(view, 1, 10, Qt::AlignLeft | Qt::AlignVCenter, kWidth - 2 * kPadding));
    column->addLayout(header);
    column->addWidget(UiStyle::divider(Qt::Horizontal, view));

    m_listArea = new QStackedWidget(view);
    m_listing = new QWidget(m_listArea);
    auto *listing = new QVBoxLayout(m_listing);
    listing->addStretch();
    listing->addWidget(new BusyIndicator(20, m_listing), 0, Qt::AlignHCenter);
    listing->addStretch();
    auto *files = new FileTreeView(m_listArea);
    // Space and mouse clicks both end in toggleRow(), so its checks cover both.
    files->onToggle = [this](const QModelIndex &row) { toggleRow(row); };
    m_fileView = files;
    m_fileView->setObjectName(QStringLiteral("fileList"));
    m_fileView->setModel(m_model);
    m_fileView->setItemDelegate(new FileRowDelegate(m_fileView));
    m_fileView->setHeaderHidden(true);
    // Lets the view measure one row instead of all of them, which matters for torrents with many
    // files.
    m_fileView->setUniformRowHeights(true);
    m_fileView->setIndentation(14);
    // Clicks are for ticking, so a double-click does not also open or close a folder.
    m_fileView->setExpandsOnDoubleClick(false);
    m_fileView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_fileView->setFrameShape(QFrame::NoFrame);
    m_fileView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_fileView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The delegate's hover fill depends on the view noticing the pointer while no button is held.
    m_fileView->setMouseTracking(true);
    m_fileView->viewport()->setAttribute(Qt::WA_Hover);
    m_fileView->setContentsMargins(0, 0, 0, 0);
    // The row paints its own highlight; the folder arrow's strip beside it stays unfilled.
    m_fileView->setStyleSheet(QStringLiteral("QTreeView#fileList{background:transparent;outline:0;padding:6px 0 6px %1px;"
                                             "show-decoration-selected:0;}")
                                  .arg(kPadding - 12) +
                              UiStyle::slimScrollBarCss());
    // A click anywhere on a row but its folder arrow ticks or unticks it.
    connect(m_fileView, &QTreeView::clicked, this, &TorrentFileSelectionSheet::toggleRow);
    m_listArea->addWidget(m_listing);
    m_listArea->addWidget(m_fileView);
    column->addWidget(m_listArea, 1);
    column->addWidget(UiStyle::divider(Qt::Horizontal, view));

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(kPadding, 12, kPadding, 12);
    footer->setSpacing(8);
    m_summary = UiStyle::label(QString(), UiStyle::font(11), UiStyle::secondaryLabel(), view);
    m_summary->setTextFormat(Qt::PlainText);
    // The buttons keep their whole titles; the summary takes what is left, on two lines if it
    // must.
    m_summary->setWordWrap(true);
    // Without this the summary's preferred width would compete with the buttons for room.
    m_summary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    footer->addWidget(m_summary, 1);
    m_cancel = new ActionButton(L(QStringLiteral("torrent.cancel")), QString(), ActionButton::Style::bordered(), view);
    m_downloadAll = new ActionButton(L(QStringLiteral("torrent.downloadAll")), QString(), ActionButton::Style::bordered(), view);
    m_downloadSelected = new ActionButton(L(QStringLiteral("torrent.downloadSelected")), QStringLiteral("arrow.down.to.line"),
                                          ActionButton::Style::filled(UiStyle::blue()), view);
    for (QPushButton *button : {m_cancel, m_downloadAll, m_downloadSelected})
        footer->addWidget(button);
    connect(m_cancel, &QPushButton::clicked, this, &TorrentFileSelectionSheet::cancel);
    connect(m_downloadAll, &QPushButton::clicked, this, &TorrentFileSelectionSheet::downloadAll);
    connect(m_downloadSelected, &QPushButton::clicked, this, &TorrentFileSelectionSheet::downloadSelected);
    column->addLayout(footer);
    m_cancel->setObjectName(QStringLiteral("torrentCancelButton"));
    m_downloadAll->setObjectName(QStringLiteral("downloadAllButton"));
    m_downloadSelected->setObjectName(QStringLiteral("downloadSelectedButton"));
    return view;
}

void TorrentFileSelectionSheet::rebuildTree() {
    // Raised on the synchronous path too, so that a small list also outdates a larger one still
    // being read. If list 4 is in the background when list 5 arrives, the tree of 4 comes back to
    // find 5 here and is dropped.
    const quint64 generation = ++m_treeGeneration;
    QList<TorrentFileInfo> files = m_selection ? m_selection->files() : QList<TorrentFileInfo>{};
    if (files.size() <= kSynchronousFiles) {
        takeTree(TorrentFileTree::build(files));
        return;
    }
    // The model still holds the previous tree at this point. Clearing the flag first keeps its
    // ticks from being shown, changed or sent as an answer for the new files.
    m_listReady = false;
    m_listArea->setCurrentWidget(m_listing);
    syncSelection();
    // The tree is read off the main thread and handed over whole; a list replaced meanwhile
    // leaves its tree unused.
    platform::dispatchGlobal([self = QPointer(this), files, generation]() mutable {
        auto tree = std::make_shared<TorrentFileTree>(TorrentFileTree::build(files));
        // Drops the worker's copy of the list as soon as the tree is built, before waiting for the
        // main thread.
        files = {};
        platform::dispatchMain([self = std::move(self), tree, generation] {
            // The sheet may have been destroyed in the meantime, so the pointer is checked here,
            // on the thread where widgets live and die.
            if (self && self->m_treeGeneration == generation)
                self->takeTree(std::move(*tree));
        });
    });
}

// The tree goes into the model first, because expanding and choosing the current row need its
// rows. The flag is set before the two sync calls, which both read it: they would otherwise keep
// the listing text and leave the list without the keyboard.
void TorrentFileSelectionSheet::takeTree(TorrentFileTree tree) {
    m_model->setTree(std::move(tree));
    // A tree of 2000 nodes opens fully; one of 2001 is left as the view shows it.
    if (m_model->tree().nodeCount() <= kExpandedNodes)
        m_fileView->expandAll();
    m_listReady = true;
    m_listArea->setCurrentWidget(m_fileView);
    // Gives the arrows and Space a row to start from. An empty tree has none.
    if (m_model->rowCount() > 0)
        m_fileView->setCurrentIndex(m_model->index(0, 0));
    syncSelection();
    syncView();
}

// The timeout counts only while resolving is still going on; once it ends the list is shown
// whatever didTimeout() says. If the selection is gone, the last page stays.
void TorrentFileSelectionSheet::syncView() {
    if (!m_selection)
        return;
    if (!m_selection->isResolving())
        m_views->setCurrentWidget(m_fileList);
    else
        m_views->setCurrentWidget(m_selection->didTimeout() ? m_timeout : m_waiting);
    // The list takes the keyboard: the arrows move through it, Space ticks, Return downloads.
    if (currentView() == View::fileList && m_listReady)
        m_fileView->setFocus();
}

// Before the tree is ready the number of files comes from the selection, as the model may still
// hold an older tree. The button for downloading everything is not touched here, because its
// answer needs no ticks.
void TorrentFileSelectionSheet::syncSelection() {
    const TorrentFileTree &tree = m_model->tree();
    if (!m_listReady)
        m_summary->setText(L(QStringLiteral("torrent.listing")).arg(m_selection ? m_selection->files().size() : 0));
    else
        m_summary->setText(summaryText(tree.tickedCount(), tree.fileCount(), tree.tickedBytes()));
    m_selectAll->setEnabled(m_listReady);
    m_downloadSelected->setEnabled(m_listReady && tree.tickedCount() > 0);
}

// An empty set means either that nothing is ticked or that the tree is not ready yet.
QSet<int> TorrentFileSelectionSheet::selectedIndices() const {
    if (!m_listReady)
        return {};
    const QList<int> chosen = m_model->tree().selection();
    return QSet<int>(chosen.cbegin(), chosen.cend());
}

void TorrentFileSelectionSheet::toggleFile(int fileIndex) { toggleRow(m_model->indexOfFile(fileIndex)); }

// Mouse, Space and toggleFile() meet here. Invalid rows, rows of another model and anything that
// comes before the tree is ready are ignored.
void TorrentFileSelectionSheet::toggleRow(const QModelIndex &row) {
    if (m_listReady && row.isValid() && row.model() == m_model)
        m_model->toggle(row);
}

// A partly ticked tree is completed first: with 5 of 10 files ticked, one call ticks all 10 and
// the next unticks them.
void TorrentFileSelectionSheet::toggleAll() {
    if (m_listReady)
        m_model->setAllTicked(!m_model->tree().allTicked());
}

// The argument has three meanings: no value asks for every file, an empty list cancels, and a
// filled list names the chosen file indexes.
void TorrentFileSelectionSheet::answer(std::optional<QList<int>> files) {
    // The answer may drop the selection (and this sheet) on its way: keep this alive until the
    // close request has gone out.
    QPointer<TorrentFileSelectionSheet> self(this);
    // Set before the selection is told, since this object may no longer exist afterwards.
    m_answered = true;
    if (m_selection)
        m_selection->answer(std::move(files));
    // No member may be used after the reply without this check. When the selection is already
    // gone, no reply is sent but the sheet still asks to be closed.
    if (self)
        emit closeRequested();
}

void TorrentFileSelectionSheet::cancel() { answer(QList<int>{}); }

// Sends no list rather than a full one, so it works before the tree has been read.
void TorrentFileSelectionSheet::downloadAll() { answer(std::nullopt); }

void TorrentFileSelectionSheet::downloadSelected() {
    // The Return shortcut calls this directly, past the disabled button. Without the check, Return
    // with nothing ticked would send an empty list, which is the same answer as cancelling.
    if (!m_listReady || m_model->tree().tickedCount() == 0)
        return;
    answer(m_model->tree().selection());
}

} // namespace tarvio::ui
