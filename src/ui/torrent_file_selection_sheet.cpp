/*
 * Shows the files of a pending torrent and turns the user's ticks into one of three answers for
 * that selection object. A stack holds a waiting page, a timeout page and the file list, and the
 * selection's signals decide which page is up and which rows exist. The ticks live in one set of
 * file indices: clicks change the set, and the check marks, summary and download button are then
 * redrawn from it. Cancelling and both kinds of download meet in a single step, which answers the
 * selection first and asks for the sheet to be closed afterwards.
 */
#include "ui/torrent_file_selection_sheet.h"

#include "storage/download_item.h"
#include "storage/localization.h"
#include "ui/action_button.h"
#include "ui/busy_indicator.h"
#include "ui/text_elision.h"
#include "ui/ui_style.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace tarvio::ui {
namespace {

constexpr int kPadding = 16;
constexpr int kCheckSize = 16;

// A file's row: the whole row takes the click that ticks or unticks the file.
class FileRow final : public QFrame {
public:
    // The style is scoped by object name so that the rounded hover background stays on the row and
    // does not cascade to its child labels. WA_Hover makes Qt repaint the row when the pointer
    // enters or leaves.
    FileRow(std::function<void()> onClick, QWidget *parent) : QFrame(parent), m_onClick(std::move(onClick)) {
        setCursor(Qt::PointingHandCursor);
        setObjectName(QStringLiteral("fileRow"));
        setAttribute(Qt::WA_Hover);
        setStyleSheet(QStringLiteral("#fileRow{border-radius:6px;background:transparent;}"
                                     "#fileRow:hover{background:%1;}")
                          .arg(UiStyle::css(UiStyle::withOpacity(UiStyle::label(), 0.05))));
    }

protected:
    // A click counts when the left button is released inside the row, so pressing and then
    // dragging off leaves the tick alone. The base handler runs after the callback, so the
    // callback must not delete the row directly; rebuildRows uses deleteLater, which keeps that
    // order valid.
    void mouseReleaseEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            m_onClick();
        QFrame::mouseReleaseEvent(event);
    }

private:
    std::function<void()> m_onClick;
};

// Plain text keeps markup characters in a translated string from being read as rich text. Returns
// the same label so that calls can be nested in addWidget.
QLabel *centred(QLabel *label) {
    label->setAlignment(Qt::AlignCenter);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Collects the torrent's own file indices, not positions in the list. Ticks, row properties and
// the final answer all use these numbers, so do not replace them with row positions.
QSet<int> allIndices(const QList<TorrentFileInfo> &files) {
    QSet<int> indices;
    for (const auto &file : files)
        indices.insert(file.fileIndex());
    return indices;
}

} // namespace

// Sizes below 1024 are written in bytes, with a separate text for exactly one: 1 takes the
// singular, 0 and 1023 the plural, and a negative size is shown as 0. From 1024 on, the shared
// formatter takes over.
QString TorrentFileSelectionSheet::fileSizeText(qint64 bytes) {
    if (bytes < 1024)
        return bytes == 1 ? L(QStringLiteral("torrent.oneByte"))
                          : L(QStringLiteral("torrent.bytes")).arg(std::max<qint64>(bytes, 0));
    // The units of the task rows, so that the sheet and the row count the same files alike.
    return DownloadItem::formatBytes(bytes);
}

// Adds up the ticked files only. With files of 100, 200 and 300 bytes and the first and last
// ticked, the placeholders receive 2, 3 and the text for 400 bytes, in that order.
QString TorrentFileSelectionSheet::summaryText(const QList<TorrentFileInfo> &files, const QSet<int> &selected) {
    qint64 total = 0;
    for (const auto &file : files) {
        if (selected.contains(file.fileIndex()))
            total += file.fileLength();
    }
    // A size wraps as a whole, never between its number and its unit.
    const QString size = fileSizeText(total).replace(QLatin1Char(' '), QChar(QChar::Nbsp));
    return L(QStringLiteral("torrent.summary")).arg(selected.size()).arg(files.size()).arg(size);
}

TorrentFileSelectionSheet::TorrentFileSelectionSheet(PendingTorrentSelection &selection, QWidget *parent)
    : QWidget(parent), m_selection(&selection) {
    // The size is fixed, which lets the address and file names be shortened once against widths
    // derived from kWidth, with no resize handling.
    setFixedSize(kWidth, kHeight);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_views = new QStackedWidget(this);
    // The pages are built before any signal is connected or any sync runs, because the sync
    // methods use the stack, summary and button pointers without checking them. The builders
    // already read the address from m_selection, set in the initialiser list.
    m_waiting = buildWaitingView();
    m_timeout = buildTimeoutView();
    m_fileList = buildFileListView();
    m_views->addWidget(m_waiting);
    m_views->addWidget(m_timeout);
    m_views->addWidget(m_fileList);
    column->addWidget(m_views);

    // The shortcut works while the focus is in the sheet or one of its children, so it does not
    // take Escape from other parts of the window.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &TorrentFileSelectionSheet::cancel);
    // Qt treats the main Return key and the keypad's Enter as different keys, so each gets a
    // shortcut. They do nothing on the waiting and timeout pages, where there are no files to
    // confirm.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *confirm = new QShortcut(QKeySequence(key), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        connect(confirm, &QShortcut::activated, this, [this] {
            if (currentView() == View::fileList)
                downloadSelected();
        });
    }

    // New rows start without a check mark, so the sync must follow the rebuild. The ticks
    // themselves are kept here; they are reset when resolving ends.
    connect(&selection, &PendingTorrentSelection::filesChanged, this, [this] {
        rebuildRows();
        syncSelection();
    });
    connect(&selection, &PendingTorrentSelection::isResolvingChanged, this, [this] {
        // Every end of resolving starts from all files ticked, whatever was ticked before.
        if (m_selection && !m_selection->isResolving())
            m_selected = allIndices(m_selection->files());
        syncView();
        syncSelection();
    });
    // A timeout changes the page but neither the files nor the ticks, so the selection needs no
    // sync.
    connect(&selection, &PendingTorrentSelection::didTimeoutChanged, this, &TorrentFileSelectionSheet::syncView);

    rebuildRows();
    // A selection that finished resolving before the sheet was made has already passed the change
    // the handler above waits for, so its files are ticked here.
    if (!selection.isResolving())
        m_selected = allIndices(selection.files());
    syncView();
    syncSelection();
}

// Read from the stack itself, so there is no second state to keep in step. Any page other than the
// list or the timeout counts as waiting.
TorrentFileSelectionSheet::View TorrentFileSelectionSheet::currentView() const {
    if (m_views->currentWidget() == m_fileList)
        return View::fileList;
    return m_views->currentWidget() == m_timeout ? View::timeout : View::waiting;
}

// The button shows an icon and no text, so the accessible name is what a screen reader can
// announce. Clicking it takes the same path as Escape and the Cancel button.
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

// The address is read once, while the page is being built, and shortened in the middle so that its
// start and end stay readable; the tooltip carries it whole. An empty address hides the label, and
// the layout then reserves no room for it.
QLabel *TorrentFileSelectionSheet::addressLabel(QWidget *parent, int maxLines, int fontSize, Qt::Alignment alignment,
                                                int width) {
    const QString address = m_selection ? m_selection->magnetUrl() : QString();
    QLabel *label = UiStyle::label(QString(), UiStyle::font(fontSize), UiStyle::secondaryLabel(), parent);
    label->setObjectName(QStringLiteral("magnetUrl"));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(alignment);
    label->setText(TextElision::fitToLines(address, label->font(), width, maxLines, Qt::ElideMiddle));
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
    // Wrapping lets a long translation grow downwards instead of demanding more width than the
    // fixed sheet has.
    message->setWordWrap(true);
    message->setContentsMargins(20, 0, 20, 0);
    column->addWidget(message);
    column->addWidget(addressLabel(view, 2, 11, Qt::AlignCenter, kWidth - 40), 0, Qt::AlignHCenter);
    column->addStretch();
    column->addSpacing(28);
    return view;
}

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

    auto *scroll = new QScrollArea(view);
    scroll->setObjectName(QStringLiteral("fileList"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    // Names are shortened to fit the row, so there is nothing to scroll to sideways.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("#fileList, #fileRows{background:transparent;}") + UiStyle::slimScrollBarCss());
    auto *rows = new QWidget(scroll);
    rows->setObjectName(QStringLiteral("fileRows"));
    m_rowLayout = new QVBoxLayout(rows);
    // The 8 pixels here and the row's own 8 pixel inset add up to kPadding (16), which lines the
    // check marks up with the header text while the hover background reaches further out.
    m_rowLayout->setContentsMargins(kPadding - 8, 8, kPadding - 8, 8);
    m_rowLayout->setSpacing(2);
    // This trailing stretch keeps a short list at the top. Rows are inserted before it by
    // position, so appending them instead would put them below the empty space.
    m_rowLayout->addStretch();
    scroll->setWidget(rows);
    column->addWidget(scroll, 1);
    column->addWidget(UiStyle::divider(Qt::Horizontal, view));

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(kPadding, 12, kPadding, 12);
    footer->setSpacing(8);
    m_summary = UiStyle::label(QString(), UiStyle::font(11), UiStyle::secondaryLabel(), view);
    m_summary->setTextFormat(Qt::PlainText);
    // The buttons keep their whole titles; the summary takes what is left, on two lines if it
    // must.
    m_summary->setWordWrap(true);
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

// Replaces the rows with one per file. Old rows are deleted later by the event loop, but m_rows is
// emptied at once so that syncSelection no longer touches them. The new rows carry no check mark
// until syncSelection runs.
void TorrentFileSelectionSheet::rebuildRows() {
    for (QWidget *row : std::as_const(m_rows))
        row->deleteLater();
    m_rows.clear();
    if (!m_selection)
        return;
    // The row's insets and the slim scroll bar at the right.
    const int textWidth = kWidth - 2 * kPadding - 16 - kCheckSize - 8 - 10;
    int position = 0;
    for (const auto &file : m_selection->files()) {
        const int index = file.fileIndex();
        // The index is captured by value because the loop variable is gone by the time of a click.
        auto *row = new FileRow([this, index] { toggleFile(index); }, m_rowLayout->parentWidget());
        // syncSelection reads this property, and finds the check label by its object name, to
        // match a row to its tick; both names must agree with those used there.
        row->setProperty("fileIndex", index);
        auto *line = new QHBoxLayout(row);
        line->setContentsMargins(8, 4, 8, 4);
        line->setSpacing(8);
        auto *check = new QLabel(row);
        check->setObjectName(QStringLiteral("fileCheck"));
        check->setFixedSize(kCheckSize, kCheckSize);
        line->addWidget(check, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        // Shows the last path component, so "Season 1/Episode 2.mkv" becomes "Episode 2.mkv".
        // Files of the same name in different folders are told apart by the tooltip, which has the
        // full path.
        const QString name = QFileInfo(file.path).fileName();
        QLabel *nameLabel = UiStyle::label(QString(), UiStyle::font(13), UiStyle::label(), row);
        nameLabel->setObjectName(QStringLiteral("fileName"));
        nameLabel->setTextFormat(Qt::PlainText);
        nameLabel->setText(QFontMetrics(nameLabel->font()).elidedText(name, Qt::ElideMiddle, textWidth));
        nameLabel->setToolTip(file.path);
        texts->addWidget(nameLabel);
        QLabel *size = UiStyle::label(fileSizeText(file.fileLength()), UiStyle::font(11), UiStyle::secondaryLabel(), row);
        size->setObjectName(QStringLiteral("fileSize"));
        texts->addWidget(size);
        line->addLayout(texts, 1);
        // Counting from 0 puts the new rows in file order ahead of the stretch and of any old rows
        // still waiting to be deleted.
        m_rowLayout->insertWidget(position++, row);
        m_rows.append(row);
    }
}

// The end of resolving outranks the timeout: the timeout page shows only while resolving
// continues, so files that arrive late still replace it with the list.
void TorrentFileSelectionSheet::syncView() {
    if (!m_selection)
        return;
    if (!m_selection->isResolving())
        m_views->setCurrentWidget(m_fileList);
    else
        m_views->setCurrentWidget(m_selection->didTimeout() ? m_timeout : m_waiting);
    if (currentView() == View::fileList && m_downloadSelected->isEnabled())
        m_downloadSelected->setFocus();
}

// Redraws everything that depends on m_selected, so any change to that set must be followed by
// this call. Each row in m_rows must hold its check label, since the lookup result is used
// unchecked.
void TorrentFileSelectionSheet::syncSelection() {
    for (QWidget *row : std::as_const(m_rows)) {
        const bool ticked = m_selected.contains(row->property("fileIndex").toInt());
        auto *check = row->findChild<QLabel *>(QStringLiteral("fileCheck"));
        const QString symbol = ticked ? QStringLiteral("checkmark.square.fill") : QStringLiteral("square");
        check->setProperty("symbol", symbol);
        check->setPixmap(UiStyle::symbolPixmap(symbol, kCheckSize, ticked ? UiStyle::accent() : UiStyle::secondaryLabel(),
                                               devicePixelRatioF()));
    }
    m_summary->setText(summaryText(m_selection ? m_selection->files() : QList<TorrentFileInfo>{}, m_selected));
    // Disabled with nothing ticked, because an empty list is the answer that cancel sends.
    m_downloadSelected->setEnabled(!m_selected.isEmpty());
}

void TorrentFileSelectionSheet::toggleFile(int fileIndex) {
    // remove returns false when the index was not in the set, and then it is added. From {0, 2},
    // toggling 2 gives {0}, and toggling it again restores {0, 2}.
    if (!m_selected.remove(fileIndex))
        m_selected.insert(fileIndex);
    syncSelection();
}

void TorrentFileSelectionSheet::toggleAll() {
    const QSet<int> all = m_selection ? allIndices(m_selection->files()) : QSet<int>{};
    // Clears the ticks only when all files are ticked. With files 0, 1 and 2, a partial {1}
    // becomes {0, 1, 2}, and the next click gives the empty set.
    m_selected = m_selected == all ? QSet<int>{} : all;
    syncSelection();
}

void TorrentFileSelectionSheet::answer(std::optional<QList<int>> files) {
    // The answer may drop the selection (and this sheet) on its way: keep this alive until the
    // close request has gone out.
    QPointer<TorrentFileSelectionSheet> self(this);
    // Set before the call, so it already holds during anything the answer sets off.
    m_answered = true;
    if (m_selection)
        m_selection->answer(std::move(files));
    if (self)
        emit closeRequested();
}

// An empty list stands for taking no files, as opposed to the absent list that downloadAll sends.
void TorrentFileSelectionSheet::cancel() { answer(QList<int>{}); }

void TorrentFileSelectionSheet::downloadAll() { answer(std::nullopt); }

// The guard is needed although the button is disabled when nothing is ticked: the Return and Enter
// shortcuts call this directly, and an empty list would go out as a cancel.
void TorrentFileSelectionSheet::downloadSelected() {
    if (m_selected.isEmpty())
        return;
    QList<int> chosen(m_selected.cbegin(), m_selected.cend());
    // A QSet has no defined order, so the indices are sorted to give the same answer for the same
    // ticks: {7, 0, 3} goes out as 0, 3, 7.
    std::sort(chosen.begin(), chosen.end());
    answer(chosen);
}

} // namespace tarvio::ui
