/*
 * Edits the manager's search filters through a column of text fields without keeping a filter copy
 * of its own. Typed text goes out through setSearchFilters(), and the manager's
 * searchFiltersChanged signal comes back into refresh(), which brings the fields and the match
 * count up to date. Row changes in the filtered model lead to the same refresh(), so the count
 * also follows tasks that come and go. Fields, label keys and filter members are tied together by
 * position alone.
 */
#include "ui/list/search_filter_panel.h"

#include "storage/localization.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/ui_style.h"

#include <QAbstractItemModel>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tarvio::ui {
namespace {

using FilterField = QString SearchFilters::*;
// Pointers to members let one loop read and write the texts by index. The order must match
// kLabelKeys: index 2 is fileName here and "search.fileName" there. Both loops below count to a
// literal 5, so another filter means changing the two arrays and both bounds.
constexpr FilterField kFields[] = {&SearchFilters::url, &SearchFilters::title, &SearchFilters::fileName,
                                   &SearchFilters::author, &SearchFilters::site};
const char *const kLabelKeys[] = {"search.url", "search.titleField", "search.fileName", "search.author", "search.site"};

} // namespace

SearchFilterPanel::SearchFilterPanel(DownloadManager &manager, QAbstractItemModel &filtered, QWidget *parent)
    : QWidget(parent), m_manager(manager), m_filtered(filtered) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // Only the maximum is set, not a fixed width, so the panel can still be made narrower than
    // kWidth.
    setMaximumWidth(kWidth);
    setAutoFillBackground(true);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 12, 16, 12);
    headerRow->addWidget(UiStyle::label(L(QStringLiteral("search.dialogTitle")), UiStyle::font(14, QFont::DemiBold),
                                        UiStyle::label()));
    headerRow->addStretch();
    column->addWidget(header);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *form = new QWidget(this);
    auto *formColumn = new QVBoxLayout(form);
    formColumn->setContentsMargins(16, 16, 16, 16);
    formColumn->setSpacing(10);
    for (int i = 0; i < 5; ++i) {
        auto *group = new QVBoxLayout;
        group->setSpacing(4);
        group->addWidget(UiStyle::label(L(QString::fromLatin1(kLabelKeys[i])), UiStyle::font(11, QFont::Medium),
                                        UiStyle::secondaryLabel()));
        auto *field = new QLineEdit(form);
        field->setFont(UiStyle::font(12));
        field->setStyleSheet(QStringLiteral("QLineEdit{background:%1;border:1px solid %2;border-radius:6px;padding:4px 8px;}")
                                 .arg(UiStyle::css(UiStyle::controlBackground()), UiStyle::css(UiStyle::separator())));
        // Taken out of the array here and captured by value, because the loop index is gone by the
        // time the signal fires.
        const FilterField member = kFields[i];
        // textEdited reports only the user's edits, not setText(), so refresh() can fill a field
        // without starting another write to the manager.
        connect(field, &QLineEdit::textEdited, this, [this, member](const QString &text) {
            // Starts from the filters in force so that the other four texts survive; typing in the
            // author field replaces author alone.
            SearchFilters filters = m_manager.searchFilters();
            filters.*member = text;
            m_manager.setSearchFilters(std::move(filters));
        });
        group->addWidget(field);
        formColumn->addLayout(group);
        m_fields.append(field);
    }
    column->addWidget(form);

    // A widget of its own, so that hiding it takes the label and its margins away together.
    m_countRow = new QWidget(this);
    auto *countLayout = new QHBoxLayout(m_countRow);
    countLayout->setContentsMargins(16, 6, 16, 6);
    m_count = UiStyle::label(QString(), UiStyle::font(12), UiStyle::secondaryLabel(), m_countRow);
    countLayout->addWidget(m_count);
    countLayout->addStretch();
    column->addWidget(m_countRow);
    column->addStretch();
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *buttons = new QWidget(this);
    auto *buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(16, 12, 16, 12);
    buttonRow->setSpacing(8);
    m_searchButton = new ActionButton(L(QStringLiteral("search.search")), QStringLiteral("magnifyingglass"),
                                      ActionButton::Style::filled(UiStyle::blue()), buttons);
    m_clearButton = new ActionButton(L(QStringLiteral("search.clear")), QStringLiteral("xmark.bin"),
                                     ActionButton::Style::bordered(), buttons);
    m_closeButton = new ActionButton(L(QStringLiteral("search.close")), QStringLiteral("xmark"),
                                     ActionButton::Style::bordered(), buttons);
    buttonRow->addStretch();
    buttonRow->addWidget(m_searchButton);
    buttonRow->addWidget(m_clearButton);
    buttonRow->addWidget(m_closeButton);
    buttonRow->addStretch();
    column->addWidget(buttons);

    // The filters already apply as they are typed, so the search button has nothing left to start
    // and only asks to close.
    connect(m_searchButton, &QPushButton::clicked, this, &SearchFilterPanel::closeRequested);
    connect(m_closeButton, &QPushButton::clicked, this, &SearchFilterPanel::closeRequested);
    // The fields are not touched here; they empty when the manager's change signal reaches
    // refresh().
    connect(m_clearButton, &QPushButton::clicked, this, [this] { m_manager.setSearchFilters(SearchFilters{}); });
    connect(&manager, &DownloadManager::searchFiltersChanged, this, &SearchFilterPanel::refresh);
    // The count can change while the filters stay the same, for example when a new task matches
    // them.
    connect(&filtered, &QAbstractItemModel::rowsInserted, this, &SearchFilterPanel::refresh);
    connect(&filtered, &QAbstractItemModel::rowsRemoved, this, &SearchFilterPanel::refresh);
    connect(&filtered, &QAbstractItemModel::modelReset, this, &SearchFilterPanel::refresh);
    connect(&filtered, &QAbstractItemModel::layoutChanged, this, &SearchFilterPanel::refresh);
    // Has to come last, since it uses the fields and the count row created above.
    refresh();
}

QSize SearchFilterPanel::sizeHint() const { return QSize(kWidth, QWidget::sizeHint().height()); }

void SearchFilterPanel::refresh() {
    const SearchFilters &filters = m_manager.searchFilters();
    for (int i = 0; i < 5; ++i) {
        // setText() moves the cursor to the end. Skipping equal texts leaves the field being typed
        // in alone, so an insertion in the middle of a word can go on where it is.
        if (m_fields[i]->text() != filters.*kFields[i])
            m_fields[i]->setText(filters.*kFields[i]);
    }
    m_countRow->setVisible(filters.isActive());
    m_count->setText(L(QStringLiteral("search.resultCount")).arg(m_filtered.rowCount()));
}

} // namespace tarvio::ui
