/*
 * Lays out a parsed collection as a column of fixed width: title and counts, warnings if there are
 * any, a scrolling card of entries, and the two buttons. The constructor builds all of it once
 * from the sheet's own copy of the plan, with the static functions supplying the texts and the
 * state of the import button. Texts are cut to widths worked out from the constants, because the
 * sheet does not resize horizontally. Buttons and Esc just emit signals; whoever owns the sheet
 * acts on them and takes it down.
 */
#include "ui/collection_preview_sheet.h"

#include "storage/localization.h"
#include "ui/action_button.h"
#include "ui/text_elision.h"
#include "ui/ui_style.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvio::ui {
namespace {

constexpr int kPadding = 20;
constexpr int kCardInset = 12;
constexpr int kIconSize = 16;
constexpr int kIconSpacing = 10;

} // namespace

QString CollectionPreviewSheet::heading(const SiteCollectionPlan &plan) {
    return plan.title.value_or(L(QStringLiteral("collection.previewTitle")));
}

// Unsupported is whatever the supported count leaves over: 12 entries with 9 supported give 9 and
// 3.
QString CollectionPreviewSheet::countsLine(const SiteCollectionPlan &plan) {
    const int supported = plan.supportedCount();
    const int unsupported = int(plan.items.size()) - supported;
    return L(QStringLiteral("collection.supportedCount")) + QStringLiteral(": ") + QString::number(supported) +
           QStringLiteral("    ") + L(QStringLiteral("collection.unsupportedCount")) + QStringLiteral(": ") +
           QString::number(unsupported);
}

// The number is what the import will take, not the size of the plan: with 9 of 12 entries
// supported the button says (9).
QString CollectionPreviewSheet::importTitle(const SiteCollectionPlan &plan) {
    return L(QStringLiteral("collection.importSupported")) + QStringLiteral(" (") + QString::number(plan.supportedCount()) +
           QLatin1Char(')');
}

bool CollectionPreviewSheet::importEnabled(const SiteCollectionPlan &plan) {
    return plan.supportedCount() > 0 && plan.allowsImport;
}

CollectionPreviewSheet::CollectionPreviewSheet(SiteCollectionPlan plan, QWidget *parent)
    : QWidget(parent), m_plan(std::move(plan)) {
    setFixedWidth(kWidth);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(16);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    m_heading = UiStyle::label(QString(), UiStyle::font(17, QFont::Bold), UiStyle::label(), this);
    // Titles come from the site. Without this the label would guess the format and could render
    // markup found in a title.
    m_heading->setTextFormat(Qt::PlainText);
    // The label starts empty because the elision measures with the label's own font. The title
    // gets 620 - 2 * 20 = 580 pixels and at most two lines; the tool tip keeps it whole.
    m_heading->setText(TextElision::fitToLines(heading(m_plan), m_heading->font(), kWidth - 2 * kPadding, 2, Qt::ElideRight));
    m_heading->setToolTip(heading(m_plan));
    texts->addWidget(m_heading);
    m_counts = UiStyle::label(countsLine(m_plan), UiStyle::font(12), UiStyle::secondaryLabel(), this);
    m_counts->setTextFormat(Qt::PlainText);
    texts->addWidget(m_counts);
    column->addLayout(texts);

    if (!m_plan.warnings.isEmpty()) {
        m_warnings = UiStyle::label(m_plan.warnings.join(QLatin1Char('\n')), UiStyle::font(11), UiStyle::orange(), this);
        m_warnings->setTextFormat(Qt::PlainText);
        m_warnings->setWordWrap(true);
        column->addWidget(m_warnings);
    }

    // The entries on a card that scrolls once it is full.
    m_list = new QScrollArea(this);
    m_list->setObjectName(QStringLiteral("entryList"));
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setWidgetResizable(true);
    m_list->setFrameShape(QFrame::NoFrame);
    // The rules go by object name so that the border and background stay on the card and are not
    // inherited by the labels inside. The transparent rows let the card's colour show through.
    m_list->setStyleSheet(QStringLiteral("#entryList{background:%1;border:1px solid %2;border-radius:8px;}"
                                         "#entryRows{background:transparent;}")
                              .arg(UiStyle::css(UiStyle::controlBackground()), UiStyle::css(UiStyle::separator())) +
                          UiStyle::slimScrollBarCss());
    auto *rows = new QWidget(m_list);
    rows->setObjectName(QStringLiteral("entryRows"));
    auto *rowColumn = new QVBoxLayout(rows);
    rowColumn->setContentsMargins(kCardInset, 8, kCardInset, 8);
    rowColumn->setSpacing(8);
    // Room for the slim scroll bar at the right.
    const int textWidth = kWidth - 2 * kPadding - 2 * kCardInset - 10 - kIconSize - kIconSpacing - 4;
    // With the constants above, textWidth is 620 - 40 - 24 - 10 - 16 - 10 - 4 = 516 pixels. A
    // change to the margins or the icon has to go into that sum as well, since the horizontal
    // scroll bar is off.
    for (const SiteCollectionPlanItem &item : m_plan.items) {
        QWidget *row = entryRow(item, textWidth, rows);
        rowColumn->addWidget(row);
        m_rows.append(row);
    }
    // Takes up the spare height when a few rows leave the card at its minimum, so that they stay
    // together at the top.
    rowColumn->addStretch();
    // Comes after the rows are added, since the height below is taken from their size hint: a hint
    // of 150 gives 220, 250 gives 252, and 900 stops at 320 and scrolls.
    m_list->setWidget(rows);
    // As high as the rows (and the card's border), within the bounds.
    m_list->setFixedHeight(std::clamp(rows->sizeHint().height() + 2, kListMinHeight, kListMaxHeight));
    column->addWidget(m_list);

    auto *buttons = new QHBoxLayout;
    m_cancel = new ActionButton(L(QStringLiteral("add.cancel")), QStringLiteral("xmark"), ActionButton::Style::bordered(), this);
    m_import = new ActionButton(importTitle(m_plan), QStringLiteral("arrow.down.to.line"),
                                ActionButton::Style::filled(UiStyle::blue()), this);
    m_import->setEnabled(importEnabled(m_plan));
    buttons->addWidget(m_cancel);
    buttons->addStretch();
    buttons->addWidget(m_import);
    column->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &CollectionPreviewSheet::cancelRequested);
    connect(m_import, &QPushButton::clicked, this, &CollectionPreviewSheet::importRequested);
    // Esc reacts while the focus is on this sheet or one of its children, and ends in the same
    // signal as the cancel button.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &CollectionPreviewSheet::cancelRequested);
}

// Builds the row of one entry, with the mark at the left and the title above the address.
// `textWidth` must be the width the texts really get, because they are cut to it here and not
// again later.
QWidget *CollectionPreviewSheet::entryRow(const SiteCollectionPlanItem &item, int textWidth, QWidget *parent) {
    auto *row = new QWidget(parent);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 4, 0, 4);
    line->setSpacing(kIconSpacing);

    const QString symbol = item.isSupported ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("xmark.circle");
    auto *icon = new QLabel(row);
    icon->setObjectName(QStringLiteral("entryIcon"));
    // A pixmap does not tell which symbol it was drawn from, so the name is kept beside it.
    icon->setProperty("symbol", symbol);
    icon->setPixmap(UiStyle::symbolPixmap(symbol, kIconSize, item.isSupported ? UiStyle::green() : UiStyle::secondaryLabel(),
                                          devicePixelRatioF()));
    // Two pixels taller than the mark, which sits at the bottom: this lowers it by 2 pixels
    // against the top of the title.
    icon->setFixedSize(kIconSize, kIconSize + 2);
    icon->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    line->addWidget(icon, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(4);
    QLabel *title = UiStyle::label(QString(), UiStyle::font(13), UiStyle::label(), row);
    title->setObjectName(QStringLiteral("entryTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setText(TextElision::fitToLines(item.title, title->font(), textWidth, 3, Qt::ElideRight));
    title->setToolTip(item.title);
    texts->addWidget(title);
    QLabel *url = UiStyle::label(QString(), UiStyle::font(11), UiStyle::secondaryLabel(), row);
    url->setObjectName(QStringLiteral("entryUrl"));
    url->setTextFormat(Qt::PlainText);
    url->setText(TextElision::fitToLines(item.url, url->font(), textWidth, 2, Qt::ElideRight));
    url->setToolTip(item.url);
    url->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(url);
    line->addLayout(texts, 1);
    return row;
}

} // namespace tarvio::ui
