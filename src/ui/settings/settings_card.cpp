/*
 * Provides the layout of the settings panes: a card stacks rows in a column and draws the
 * dividers, and a page stacks cards in a scrolling column. A row from labelledRow() goes to
 * addRow(), and the finished card to addCard(). Each step reparents the widget it is given, so the
 * Qt tree owns it from then on.
 */
#include "ui/settings/settings_card.h"

#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tarvio::ui {

SettingsCard::SettingsCard(QWidget *parent) : QFrame(parent) {
    setObjectName(QStringLiteral("settingsCard"));
    // The selector with the object name keeps background and border on the card itself; without it
    // the widgets inside would take them too.
    setStyleSheet(QStringLiteral("#settingsCard{background:%1;border:1px solid %2;border-radius:10px;}")
                      .arg(UiStyle::css(UiStyle::controlBackground()), UiStyle::css(UiStyle::separator())));
    // Maximum stops the card from growing beyond its size hint, so spare height goes to the page's
    // stretch.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    m_column = new QVBoxLayout(this);
    // One pixel on each side keeps the rows from covering the outline.
    m_column->setContentsMargins(1, 1, 1, 1);
    m_column->setSpacing(0);
}

void SettingsCard::addRow(QWidget *row) {
    if (m_rows > 0) {
        auto *indent = new QHBoxLayout;
        indent->setContentsMargins(16, 0, 0, 0);
        indent->addWidget(UiStyle::divider(Qt::Horizontal, this));
        m_column->addLayout(indent);
    }
    row->setParent(this);
    m_column->addWidget(row);
    ++m_rows;
}

void SettingsCard::addBareRow(QWidget *widget) {
    widget->setParent(this);
    m_column->addWidget(widget);
    // Counted like any row, so a later addRow() draws a divider below this widget, even while it
    // is hidden.
    ++m_rows;
}

QWidget *SettingsCard::labelledRow(const QString &title, const QString &description, QWidget *control, QWidget *parent) {
    auto *row = new QWidget(parent);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(16, 16, 16, 16);
    line->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel *titleLabel = UiStyle::label(title, UiStyle::font(13, QFont::Medium), UiStyle::label(), row);
    titleLabel->setObjectName(QStringLiteral("rowTitle"));
    texts->addWidget(titleLabel);
    if (!description.isEmpty()) {
        QLabel *descriptionLabel = UiStyle::label(description, UiStyle::font(12), UiStyle::secondaryLabel(), row);
        descriptionLabel->setObjectName(QStringLiteral("rowDescription"));
        descriptionLabel->setWordWrap(true);
        texts->addWidget(descriptionLabel);
    }
    // The texts take all spare width, which pushes the control to the right edge.
    line->addLayout(texts, 1);
    control->setParent(row);
    line->addWidget(control, 0, Qt::AlignVCenter);
    return row;
}

SettingsPage::SettingsPage(QWidget *parent) : QWidget(parent) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's width, so long descriptions wrap; there is no horizontal
    // bar to reach cut-off text.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget(m_scroll);
    content->setObjectName(QStringLiteral("settingsPageContent"));
    content->setStyleSheet(QStringLiteral("#settingsPageContent{background:transparent;}"));
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(30, 30, 30, 30);
    m_column->setSpacing(20);
    // Keeps the cards at the top of a tall page. addCard() relies on this stretch being the last
    // item.
    m_column->addStretch();
    m_scroll->setWidget(content);
    m_scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(m_scroll);
}

void SettingsPage::addCard(QWidget *card) {
    card->setParent(m_scroll->widget());
    // Goes in before the stretch: with two cards the count is 3, so the third is inserted at index
    // 2.
    m_column->insertWidget(m_column->count() - 1, card);
}

void SettingsPage::ensureVisible(QWidget *child) { m_scroll->ensureWidgetVisible(child, 0, 30); }

} // namespace tarvio::ui
