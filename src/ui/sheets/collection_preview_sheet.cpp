/*
 * Turns one collection plan into a fixed-width sheet, built once in the constructor. Static
 * helpers derive the texts and the import button's state from the plan; the entries go into a list
 * model, and a delegate paints them at one common row height, which also sets the height of the
 * list. The texts reported for a row come from that same delegate, so they match the painted ones.
 * Buttons and shortcuts end in the two request signals, except for copying, which writes to the
 * clipboard.
 */
#include "ui/sheets/collection_preview_sheet.h"

#include "storage/localization.h"
#include "ui/widgets/action_button.h"
#include "ui/sheets/collection_entry_model.h"
#include "ui/widgets/text_elision.h"
#include "ui/widgets/ui_style.h"

#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QShortcut>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvio::ui {
namespace {

constexpr int kPadding = 20;
constexpr int kCardInset = 12;
constexpr int kIconSize = 16;
constexpr int kIconSpacing = 10;
// Above and below a row's texts, and between its title and URL.
constexpr int kRowPadding = 4;
constexpr int kTextSpacing = 4;
// Half the gap between two rows (the view puts it on every side of a row).
constexpr int kRowGap = 4;
// Row height, URL shortening and the painted URL rectangle all use this count, so they change
// together.
constexpr int kUrlLines = 2;
// The card's border, and room for the slim scroll bar at the right.
constexpr int kBorder = 1;
constexpr int kScrollBarRoom = 10;
// What remains of the sheet's width for text: 620 - 40 - 2 - 10 - 24 - 16 - 10 = 518. The scroll
// bar's room is taken off even when no bar shows, so texts are cut at the same place in short and
// long lists.
constexpr int kTextWidth =
    CollectionPreviewSheet::kWidth - 2 * kPadding - 2 * kBorder - kScrollBarRoom - 2 * kCardInset - kIconSize - kIconSpacing;

// Paints one entry: its mark, its title on one line and its URL on at most two. Every row has
// the same height, so the view lays out any number of rows without asking each of them.
class EntryDelegate final : public QStyledItemDelegate {
public:
    // The fonts are kept as members so that measuring, shortening and painting all use the same
    // ones.
    explicit EntryDelegate(QObject *parent)
        : QStyledItemDelegate(parent), m_titleFont(UiStyle::font(13)), m_urlFont(UiStyle::font(11)) {}

    [[nodiscard]] QString titleText(const QString &title) const {
        return TextElision::fitToLines(title, m_titleFont, kTextWidth, 1, Qt::ElideRight);
    }
    [[nodiscard]] QString urlText(const QString &url) const {
        return TextElision::fitToLines(url, m_urlFont, kTextWidth, kUrlLines, Qt::ElideRight);
    }
    [[nodiscard]] int rowHeight() const {
        // Depends on the fonts and constants alone, never on the entry: a one-line URL still gets
        // the room of two lines. The sheet uses this value to size the list.
        return 2 * kRowPadding + QFontMetrics(m_titleFont).height() + kTextSpacing +
               kUrlLines * QFontMetrics(m_urlFont).lineSpacing();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override {
        // The index is ignored on purpose; the list is told that its rows are uniform, and a
        // height that varied by entry would misplace them.
        return {option.rect.width(), rowHeight()};
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        // The view paints its rows with a shared painter, so the pen, brush, fonts and
        // antialiasing set here must not reach the next row.
        painter->save();
        const QRect row = option.rect;
        if (option.state & QStyle::State_Selected) {
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(UiStyle::withOpacity(UiStyle::accent(), 0.16));
            // The highlight starts 6 inside the row, half the inset of the mark, so it surrounds
            // the contents without touching the card's border.
            painter->drawRoundedRect(row.adjusted(kCardInset / 2, 0, -kCardInset / 2, 0), 6, 6);
        }
        const bool supported = index.data(CollectionEntryModel::SupportedRole).toBool();
        // The pixmap is requested at the device's pixel ratio to stay sharp on dense screens;
        // without a device the ratio is 1.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QPixmap mark = UiStyle::symbolPixmap(CollectionEntryModel::symbol(supported), kIconSize,
                                                   supported ? UiStyle::green() : UiStyle::secondaryLabel(), ratio);
        const int left = row.left() + kCardInset;
        const int top = row.top() + kRowPadding;
        painter->drawPixmap(QPoint(left, top + 2), mark);

        const int textLeft = left + kIconSize + kIconSpacing;
        const int titleHeight = QFontMetrics(m_titleFont).height();
        painter->setFont(m_titleFont);
        painter->setPen(UiStyle::label());
        painter->drawText(QRect(textLeft, top, kTextWidth, titleHeight), Qt::AlignLeft | Qt::AlignTop,
                          titleText(index.data(Qt::DisplayRole).toString()));
        painter->setFont(m_urlFont);
        painter->setPen(UiStyle::secondaryLabel());
        // No word-wrap flag is passed, so line breaks come only from the text urlText() returns
        // and not from a second layout made here.
        painter->drawText(QRect(textLeft, top + titleHeight + kTextSpacing, kTextWidth,
                                kUrlLines * QFontMetrics(m_urlFont).lineSpacing()),
                          Qt::AlignLeft | Qt::AlignTop, urlText(index.data(CollectionEntryModel::UrlRole).toString()));
        painter->restore();
    }

private:
    QFont m_titleFont;
    QFont m_urlFont;
};

} // namespace

QString CollectionPreviewSheet::heading(const SiteCollectionPlan &plan) {
    // Only a missing title falls back to the generic one.
    return plan.title.value_or(L(QStringLiteral("collection.previewTitle")));
}

QString CollectionPreviewSheet::countsLine(const SiteCollectionPlan &plan) {
    const int supported = plan.supportedCount();
    // Counts the plan's items only: 12 items with 9 supported give 9 and 3. Entries in
    // notShownCount are in neither number and get their own line.
    const int unsupported = int(plan.items.size()) - supported;
    return L(QStringLiteral("collection.supportedCount")) + QStringLiteral(": ") + QString::number(supported) +
           QStringLiteral("    ") + L(QStringLiteral("collection.unsupportedCount")) + QStringLiteral(": ") +
           QString::number(unsupported);
}

QString CollectionPreviewSheet::importTitle(const SiteCollectionPlan &plan) {
    return L(QStringLiteral("collection.importSupported")) + QStringLiteral(" (") + QString::number(plan.supportedCount()) +
           QLatin1Char(')');
}

bool CollectionPreviewSheet::importEnabled(const SiteCollectionPlan &plan) {
    // The site's permission alone is not enough: with nothing supported there would be nothing to
    // import.
    return plan.supportedCount() > 0 && plan.allowsImport;
}

QString CollectionPreviewSheet::notShownLine(const SiteCollectionPlan &plan) {
    // The constructor takes the empty string as the sign to create no label at all.
    if (plan.notShownCount <= 0)
        return {};
    return L(QStringLiteral("collection.notShownCount")).arg(plan.notShownCount);
}

CollectionPreviewSheet::CollectionPreviewSheet(SiteCollectionPlan plan, QWidget *parent)
    : QWidget(parent), m_plan(std::move(plan)) {
    // From here on read m_plan, not `plan`, which has been moved from.
    setFixedWidth(kWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(16);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    // Created empty and switched to plain text before the title is set, so markup in a
    // collection's title is shown literally and not interpreted. The label must also exist first
    // because its font is used to fit the title into two lines.
    m_heading = UiStyle::label(QString(), UiStyle::font(17, QFont::Bold), UiStyle::label(), this);
    m_heading->setTextFormat(Qt::PlainText);
    m_heading->setText(TextElision::fitToLines(heading(m_plan), m_heading->font(), kWidth - 2 * kPadding, 2, Qt::ElideRight));
    m_heading->setToolTip(heading(m_plan));
    texts->addWidget(m_heading);
    m_counts = UiStyle::label(countsLine(m_plan), UiStyle::font(12), UiStyle::secondaryLabel(), this);
    m_counts->setTextFormat(Qt::PlainText);
    texts->addWidget(m_counts);
    if (const QString notShown = notShownLine(m_plan); !notShown.isEmpty()) {
        m_notShown = UiStyle::label(notShown, UiStyle::font(12), UiStyle::secondaryLabel(), this);
        m_notShown->setObjectName(QStringLiteral("notShownCount"));
        m_notShown->setTextFormat(Qt::PlainText);
        texts->addWidget(m_notShown);
    }
    column->addLayout(texts);

    if (!m_plan.warnings.isEmpty()) {
        // One warning per line; each may wrap further within the fixed width.
        m_warnings = UiStyle::label(m_plan.warnings.join(QLatin1Char('\n')), UiStyle::font(11), UiStyle::orange(), this);
        m_warnings->setTextFormat(Qt::PlainText);
        m_warnings->setWordWrap(true);
        column->addWidget(m_warnings);
    }

    // The entries on a card that scrolls once it is full.
    m_model = new CollectionEntryModel(m_plan.items, this);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("entryList"));
    // setItemDelegate() does not take ownership, so the list is made the delegate's parent.
    auto *delegate = new EntryDelegate(m_list);
    m_list->setItemDelegate(delegate);
    // Lets the view measure one row and use that size for all of them; this holds only while
    // EntryDelegate gives every row the same height.
    m_list->setUniformItemSizes(true);
    m_list->setSpacing(kRowGap);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setFrameShape(QFrame::NoFrame);
    // The border comes from this style sheet, the widget's own frame being off. The selector is
    // the object name set above, so a rename there must be repeated here or the card loses its
    // look.
    m_list->setStyleSheet(QStringLiteral("#entryList{background:%1;border:%3px solid %2;border-radius:8px;}")
                              .arg(UiStyle::css(UiStyle::controlBackground()), UiStyle::css(UiStyle::separator()))
                              .arg(kBorder) +
                          UiStyle::slimScrollBarCss());
    // Must come before the selection model is used, because setModel() creates a new one.
    m_list->setModel(m_model);
    // The keys start from the first entry; nothing is marked until they move.
    if (m_model->rowCount() > 0)
        m_list->selectionModel()->setCurrentIndex(m_model->index(0), QItemSelectionModel::NoUpdate);
    // As high as the rows (and the card's border), within the bounds.
    const qint64 rowsHeight = qint64(m_model->rowCount()) * (delegate->rowHeight() + 2 * kRowGap) + 2 * kBorder;
    // The product is 64-bit and is clamped before it is narrowed, so a huge row count cannot
    // overflow. With a row height of 50 each row takes 58: 3 rows need 176 and are raised to 220,
    // 5 rows need 292 and fit, 10 rows need 582 and are held at 320. An empty plan also gets 220.
    m_list->setFixedHeight(int(std::clamp<qint64>(rowsHeight, kListMinHeight, kListMaxHeight)));
    column->addWidget(m_list);

    auto *buttons = new QHBoxLayout;
    m_cancel = new ActionButton(L(QStringLiteral("add.cancel")), QStringLiteral("xmark"), ActionButton::Style::bordered(), this);
    m_import = new ActionButton(importTitle(m_plan), QStringLiteral("arrow.down.to.line"),
                                ActionButton::Style::filled(UiStyle::blue()), this);
    m_import->setObjectName(QStringLiteral("importButton"));
    // Set once; the plan is const, so the answer cannot change while the sheet is open.
    m_import->setEnabled(importEnabled(m_plan));
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    buttons->addWidget(m_import);
    column->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &CollectionPreviewSheet::cancelRequested);
    connect(m_import, &QPushButton::clicked, this, &CollectionPreviewSheet::importRequested);
    // This context makes the shortcut work while the focus is on the sheet or on a widget inside
    // it.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &CollectionPreviewSheet::cancelRequested);
    // Return imports, as Return confirms every other sheet (a focused button takes it first).
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto *confirm = new QShortcut(QKeySequence(key), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
        // The shortcut does not go through the button, so the button's disabled state has to be
        // checked here; otherwise Return would request an import that the plan does not allow.
        connect(confirm, &QShortcut::activated, this, [this] {
            if (m_import->isEnabled())
                emit importRequested();
        });
    }
    // Narrower than the shortcuts above: it acts only while the list itself has the focus.
    auto *copy = new QShortcut(QKeySequence::Copy, m_list, nullptr, nullptr, Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, &CollectionPreviewSheet::copyCurrentUrl);
}

QString CollectionPreviewSheet::shownTitle(int row) const {
    // index() gives an invalid index for a row outside the model, so negative and too large rows
    // need no test of their own.
    const QModelIndex index = m_model->index(row);
    if (!index.isValid())
        return {};
    // The cast relies on the constructor having installed an EntryDelegate; a different delegate
    // on this list would break it and shownUrl().
    return static_cast<const EntryDelegate *>(m_list->itemDelegate())->titleText(index.data(Qt::DisplayRole).toString());
}

QString CollectionPreviewSheet::shownUrl(int row) const {
    const QModelIndex index = m_model->index(row);
    if (!index.isValid())
        return {};
    return static_cast<const EntryDelegate *>(m_list->itemDelegate())
        ->urlText(index.data(CollectionEntryModel::UrlRole).toString());
}

void CollectionPreviewSheet::copyCurrentUrl() const {
    // Uses the current entry and not the selected one: the first entry is current from the start,
    // so copying works before anything is highlighted. In an empty list the clipboard is left
    // alone.
    const QModelIndex current = m_list->currentIndex();
    // Takes the whole URL from the model, not the shortened text the row shows.
    if (current.isValid())
        QGuiApplication::clipboard()->setText(current.data(CollectionEntryModel::UrlRole).toString());
}

} // namespace tarvio::ui
