/*
 * Lays out the toolbar row and routes its input. Return and the add button both pass through
 * addFromUrl() and addAsTyped() to the manager's parse flow; the start, pause and remove buttons
 * call the manager directly, while search and settings only emit signals for the owner to act on.
 * In the other direction, the manager's filter signal drives the tint of the search button.
 */
#include "ui/main_toolbar.h"

#include "manager/intake/parse_flow.h"
#include "manager/operations/task_operations.h"
#include "storage/localization.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/ui_style.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>

namespace tarvio::ui {
namespace {

// The margins add to the row's spacing of 8: 8 + 4 leaves 12 pixels between the line and the
// button on either side. The parent given here owns the holder, which owns the line.
QWidget *toolbarDivider(QWidget *parent) {
    auto *holder = new QWidget(parent);
    auto *layout = new QHBoxLayout(holder);
    layout->setContentsMargins(4, 0, 4, 0);
    QFrame *line = UiStyle::divider(Qt::Vertical, holder);
    line->setFixedHeight(22);
    layout->addWidget(line);
    return holder;
}

} // namespace

MainToolbar::MainToolbar(DownloadManager &manager, QWidget *parent) : QWidget(parent), m_manager(manager) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 10, 20, 10);
    row->setSpacing(8);

    auto *fieldGroup = new QFrame(this);
    // The style sheet below selects by this name, so the two must match; selecting by name also
    // keeps the border off the widgets inside the group.
    fieldGroup->setObjectName(QStringLiteral("urlFieldGroup"));
    fieldGroup->setStyleSheet(QStringLiteral("#urlFieldGroup{background:%1;border:1px solid %2;border-radius:8px;}")
                                  .arg(UiStyle::css(UiStyle::controlBackground()), UiStyle::css(UiStyle::separator())));
    auto *fieldRow = new QHBoxLayout(fieldGroup);
    fieldRow->setContentsMargins(6, 2, 6, 2);
    fieldRow->setSpacing(6);
    m_urlField = new QLineEdit(fieldGroup);
    m_urlField->setObjectName(QStringLiteral("urlField"));
    m_urlField->setPlaceholderText(L(QStringLiteral("toolbar.urlPlaceholder")));
    m_urlField->setFont(UiStyle::font(12));
    // The surrounding group draws the background and border, so the field itself shows neither.
    m_urlField->setFrame(false);
    m_urlField->setStyleSheet(QStringLiteral("QLineEdit{background:transparent;border:none;padding:4px 0;}"));
    m_urlField->addAction(UiStyle::symbolIcon(QStringLiteral("link"), UiStyle::tertiaryLabel()), QLineEdit::LeadingPosition);
    // The clear button: only while the field holds text.
    QAction *clear = m_urlField->addAction(UiStyle::symbolIcon(QStringLiteral("xmark.circle.fill"), UiStyle::tertiaryLabel()),
                                           QLineEdit::TrailingPosition);
    clear->setObjectName(QStringLiteral("clearUrl"));
    // Set by hand because textChanged does not fire for the initial empty text; the add button
    // starts disabled for the same reason.
    clear->setVisible(false);
    // Clearing emits textChanged, which hides this action and disables the add button again.
    connect(clear, &QAction::triggered, m_urlField, &QLineEdit::clear);
    fieldRow->addWidget(m_urlField);
    fieldGroup->setMinimumWidth(280);
    // The only stretch in the row: spare width goes to the field, and the buttons keep their own
    // size.
    row->addWidget(fieldGroup, 1);

    m_add = new ActionButton(L(QStringLiteral("toolbar.add")), QStringLiteral("plus"),
                             ActionButton::Style::filled(UiStyle::green()), this);
    m_add->setEnabled(false);
    row->addWidget(m_add);
    row->addWidget(toolbarDivider(this));
    m_search = new ActionButton(L(QStringLiteral("toolbar.searchBtn")), QStringLiteral("magnifyingglass"),
                                ActionButton::Style::bordered(), this);
    row->addWidget(m_search);
    row->addWidget(toolbarDivider(this));
    m_settings = new ActionButton(L(QStringLiteral("toolbar.settings")), QStringLiteral("gearshape"),
                                  ActionButton::Style::bordered(), this);
    row->addWidget(m_settings);
    row->addWidget(toolbarDivider(this));
    m_startAll = new ActionButton(L(QStringLiteral("toolbar.startAll")), QStringLiteral("play.fill"),
                                  ActionButton::Style::filled(UiStyle::blue()), this);
    m_pauseAll = new ActionButton(L(QStringLiteral("toolbar.pauseAll")), QStringLiteral("pause.fill"),
                                  ActionButton::Style::bordered(), this);
    m_removeAll = new ActionButton(L(QStringLiteral("toolbar.removeAll")), QStringLiteral("trash"),
                                   ActionButton::Style::filled(UiStyle::red()), this);
    row->addWidget(m_startAll);
    row->addWidget(m_pauseAll);
    row->addWidget(m_removeAll);

    // Also fires when code changes the text, so addFromUrl() needs no resetting of its own after
    // it empties the field.
    connect(m_urlField, &QLineEdit::textChanged, this, [this, clear](const QString &text) {
        m_add->setEnabled(!text.isEmpty());
        clear->setVisible(!text.isEmpty());
    });
    // Return works whatever the state of the add button, which is why addFromUrl() tests for empty
    // text itself.
    connect(m_urlField, &QLineEdit::returnPressed, this, &MainToolbar::addFromUrl);
    connect(m_add, &QPushButton::clicked, this, &MainToolbar::addFromUrl);
    connect(m_search, &QPushButton::clicked, this, &MainToolbar::searchRequested);
    connect(m_settings, &QPushButton::clicked, this, &MainToolbar::openSettingsRequested);
    connect(m_startAll, &QPushButton::clicked, this, [this] { m_manager.operations().startAll(); });
    connect(m_pauseAll, &QPushButton::clicked, this, [this] { m_manager.operations().pauseAll(); });
    connect(m_removeAll, &QPushButton::clicked, this, [this] { m_manager.removeAllItems(); });
    // With this toolbar as the context object, the connection ends when the toolbar is destroyed,
    // even if the manager lives on.
    connect(&manager, &DownloadManager::searchFiltersChanged, this, &MainToolbar::updateSearchTint);
    // The signal reports later changes only; a toolbar built while filters are already active gets
    // its tint here.
    updateSearchTint();
}

void MainToolbar::addFromUrl() {
    // Holds its own value, so emptying the field afterwards does not affect it.
    const QString text = m_urlField->text();
    if (text.isEmpty())
        return;
    addAsTyped(text);
    m_urlField->clear();
}

// Text from outside the field enters here and never touches m_urlField. Nothing is trimmed: only a
// zero-length text is dropped.
void MainToolbar::addAsTyped(const QString &text) {
    if (!text.isEmpty())
        m_manager.parseFlow().handleAddUrl(text, QStringLiteral("manual"));
}

void MainToolbar::updateSearchTint() {
    // An empty optional stands for no tint when no filter is active. The explicit optional type is
    // needed because QColor and nullopt have no common type for the conditional.
    m_search->setTint(m_manager.searchFilters().isActive() ? std::optional<QColor>(UiStyle::blue()) : std::nullopt);
}

} // namespace tarvio::ui
