/*
 * Builds a fixed-width question about removing tasks and keeps its wording and its switch in step
 * with the manager. The constructor lays the widgets out once; refresh() then fills in the title,
 * message, switch state and focus proxy, at construction and again when the task operations
 * announce a changed question or the settings a changed value. No answer is stored in the widget:
 * the buttons call the task operations directly, and the switch writes directly to the settings.
 */
#include "ui/sheets/delete_files_prompt.h"

#include "manager/operations/task_operations.h"
#include "storage/localization.h"
#include "ui/widgets/toggle_switch.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarvio::ui {
namespace {

// QStringLiteral takes only a literal, so the keys that textsOf() picks with a conditional come
// through here as plain char pointers; they have to be Latin-1.
QString text(const char *key) { return L(QString::fromLatin1(key)); }

} // namespace

// Picks the localization keys by scope and by whether files are involved, then puts the count into
// the plural messages. For example, shownTasks with files and a count of 3 takes
// delete.promptShownFilesMessage with 3 filled in; oneTask ignores the count.
DeleteFilesPrompt::Texts DeleteFilesPrompt::textsOf(const DeleteFilesQuestion &question) {
    const bool files = question.withFiles;
    switch (question.scope) {
    case DeleteFilesQuestion::Scope::oneTask:
        return {text(files ? "delete.promptFilesTitle" : "delete.promptTitle"),
                text(files ? "delete.promptFilesMessage" : "delete.promptMessage")};
    case DeleteFilesQuestion::Scope::allTasks:
        return {text(files ? "delete.promptAllFilesTitle" : "delete.promptAllTitle"),
                text(files ? "delete.promptAllFilesMessage" : "delete.promptAllMessage").arg(question.count)};
    // One title serves both cases here, with or without files. A count of 1 has its own message
    // and no argument to fill in; every other count, 0 included, takes the plural one.
    case DeleteFilesQuestion::Scope::shownTasks:
        return {text("delete.promptShownTitle"),
                question.count == 1
                    ? text(files ? "delete.promptShownOneFilesMessage" : "delete.promptShownOneMessage")
                    : text(files ? "delete.promptShownFilesMessage" : "delete.promptShownMessage").arg(question.count)};
    }
    // Reached only when the scope holds none of the values above; both texts are then empty.
    return {};
}

// The manager is kept by reference and used by later clicks and refreshes, so it has to outlive
// the prompt.
DeleteFilesPrompt::DeleteFilesPrompt(DownloadManager &manager, QWidget *parent) : QWidget(parent), m_manager(manager) {
    setFixedWidth(460);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *heading = new QVBoxLayout;
    heading->setContentsMargins(24, 20, 24, 0);
    heading->setSpacing(12);
    auto *icon = new QLabel(this);
    icon->setPixmap(UiStyle::symbolPixmap(QStringLiteral("trash.circle"), 36, UiStyle::red(), devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    heading->addWidget(icon);
    m_title = UiStyle::label(QString(), UiStyle::font(16, QFont::Bold), UiStyle::label(), this);
    m_title->setAlignment(Qt::AlignCenter);
    heading->addWidget(m_title);
    m_message = UiStyle::label(QString(), UiStyle::font(13), UiStyle::secondaryLabel(), this);
    m_message->setAlignment(Qt::AlignCenter);
    // Wrapping makes the label's height depend on its width, which is what sizeHint() accounts
    // for.
    m_message->setWordWrap(true);
    heading->addWidget(m_message);
    column->addLayout(heading);
    column->addSpacing(16);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *settingRow = new QHBoxLayout;
    settingRow->setContentsMargins(24, 14, 24, 14);
    auto *settingTexts = new QVBoxLayout;
    settingTexts->setSpacing(2);
    settingTexts->addWidget(UiStyle::label(L(QStringLiteral("general.deleteFilesOnRemove")), UiStyle::font(13, QFont::Medium),
                                           UiStyle::label(), this));
    QLabel *description = UiStyle::label(L(QStringLiteral("delete.promptToggleDesc")), UiStyle::font(12),
                                         UiStyle::secondaryLabel(), this);
    description->setWordWrap(true);
    settingTexts->addWidget(description);
    settingRow->addLayout(settingTexts, 1);
    settingRow->setSpacing(12);
    m_switch = new ToggleSwitch(this);
    m_switch->setAccessibleName(L(QStringLiteral("general.deleteFilesOnRemove")));
    settingRow->addWidget(m_switch, 0, Qt::AlignTop);
    column->addLayout(settingRow);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(24, 14, 24, 14);
    buttons->setSpacing(12);
    m_cancel = UiStyle::tintedButton(L(QStringLiteral("add.cancel")), UiStyle::gray(), false, this);
    m_taskOnly = UiStyle::tintedButton(L(QStringLiteral("delete.taskOnly")), UiStyle::orange(), false, this);
    m_taskAndFiles = UiStyle::tintedButton(L(QStringLiteral("delete.taskAndFile")), UiStyle::red(), true, this);
    // Object names stay the same in every language, unlike the localized button texts.
    m_taskOnly->setObjectName(QStringLiteral("removeTaskOnly"));
    m_taskAndFiles->setObjectName(QStringLiteral("removeTaskAndFiles"));
    buttons->addWidget(m_cancel, 1);
    buttons->addWidget(m_taskOnly, 1);
    buttons->addWidget(m_taskAndFiles, 1);
    column->addLayout(buttons);

    // The setting is stored as soon as the switch is flipped, whichever button follows.
    connect(m_switch, &ToggleSwitch::toggled, this, [this](bool on) { m_manager.settings().setDeleteFilesOnRemove(on); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_manager.operations().cancelPendingRemoval(); });
    // The argument tells whether the files go too. It comes from the button pressed and not from
    // the switch, so either answer can be given with the setting on or off.
    connect(m_taskOnly, &QPushButton::clicked, this, [this] { m_manager.operations().confirmPendingRemoval(false); });
    connect(m_taskAndFiles, &QPushButton::clicked, this, [this] { m_manager.operations().confirmPendingRemoval(true); });
    connect(&manager.operations(), &TaskOperations::deleteFilesPromptChanged, this, &DeleteFilesPrompt::refresh);
    connect(&manager.settings(), &DownloadSettings::deleteFilesOnRemoveChanged, this, &DeleteFilesPrompt::refresh);
    // The title and message labels were created empty; this gives them their first texts.
    refresh();
}

// Relies on the fixed width from the constructor. heightForWidth() gets its answer from the
// layout, and only because the wrapped labels make the layout's height depend on its width.
QSize DeleteFilesPrompt::sizeHint() const {
    // The wrapped texts' height at the prompt's one width, not at the width they would choose.
    return QSize(width(), heightForWidth(width()));
}

void DeleteFilesPrompt::refresh() {
    // With no question pending, a default-constructed one supplies the texts, so the empty
    // optional is never dereferenced.
    const Texts texts = textsOf(m_manager.operations().deleteFilesQuestion().value_or(DeleteFilesQuestion{}));
    m_title->setText(texts.title);
    m_message->setText(texts.message);
    const bool deleteFiles = m_manager.settings().deleteFilesOnRemove();
    // Keeps setChecked() from sending the value just read back to the settings through the toggled
    // connection.
    const QSignalBlocker blocker(m_switch);
    m_switch->setChecked(deleteFiles);
    // The sheet hands the keyboard to the focus proxy: with the setting on, Return takes the
    // files along, once the user has seen the question.
    setFocusProxy(deleteFiles ? m_taskAndFiles : nullptr);
}

} // namespace tarvio::ui
