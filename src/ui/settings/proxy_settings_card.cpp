/*
 * Builds the proxy card and moves values between its form, which is an edit copy, and the stored
 * settings. Values come in through setEdit() and go out through validateAndSaveProxy(), which
 * reads edit(), checks it with validationError() and then calls the setters. What is shown depends
 * on the stored switch, the chosen type, the fate of the password and m_error; updateVisibility()
 * alone turns these into shown and hidden rows, so a change to one of them has to end there.
 */
#include "ui/settings/proxy_settings_card.h"

#include "manager/download_manager.h"
#include "storage/localization.h"
#include "storage/proxy_config.h"
#include "ui/settings/settings_card.h"
#include "ui/settings/settings_pop_up.h"
#include "ui/settings/settings_toggle_row.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace tarvio::ui {
namespace {

// Spaces and tabs only: a line break is part of what was typed and fails the checks.
QString trimSpacesAndTabs(const QString &text) {
    // QString::trimmed() would not do here, as it also strips line breaks.
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    // The begin < end tests keep both loops inside the text. For a space, "80" and a tab, begin
    // stops at 1 and end at 3, which leaves "80"; for blanks alone begin reaches end and the
    // result is empty.
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// The visible label is a separate widget that formRow() does not link to the field, so the
// accessible name is what tells a screen reader what the field is for.
QLineEdit *field(const QString &placeholder, const QString &name, QWidget *parent) {
    auto *edit = new QLineEdit(parent);
    edit->setFixedWidth(200);
    edit->setPlaceholderText(placeholder);
    edit->setAccessibleName(name);
    return edit;
}

QWidget *formRow(const QString &label, QWidget *control, QWidget *parent) {
    auto *row = new QWidget(parent);
    auto *line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(UiStyle::label(label, UiStyle::font(13, QFont::Medium), UiStyle::label(), row));
    line->addStretch();
    // The control moves into the row whatever parent it was made with, so hiding the row hides
    // label and control together, as updateVisibility() does for user name and password.
    control->setParent(row);
    line->addWidget(control);
    return row;
}

} // namespace

ProxySettingsCard::ProxySettingsCard(DownloadManager &manager, QWidget *parent) : QWidget(parent), m_manager(manager) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *card = new SettingsCard(this);
    outer->addWidget(card);

    m_switchRow = SettingsToggleRow::bound(L(QStringLiteral("advanced.useProxy")), L(QStringLiteral("advanced.useProxyDesc")),
                                           manager.settings(), &DownloadSettings::useProxy, &DownloadSettings::setUseProxy,
                                           &DownloadSettings::useProxyChanged);
    card->addRow(m_switchRow);

    // Added to the card as a bare row, because it draws its own divider as its first item. The
    // divider then disappears with the form when the proxy is off, which one drawn by addRow()
    // would not.
    m_form = new QWidget;
    auto *formColumn = new QVBoxLayout(m_form);
    formColumn->setContentsMargins(0, 0, 0, 0);
    formColumn->setSpacing(0);
    auto *indent = new QHBoxLayout;
    indent->setContentsMargins(16, 0, 0, 0);
    indent->addWidget(UiStyle::divider(Qt::Horizontal, m_form));
    formColumn->addLayout(indent);
    auto *fields = new QVBoxLayout;
    fields->setContentsMargins(16, 10, 16, 12);
    fields->setSpacing(6);
    formColumn->addLayout(fields);

    // The type names are the same in every language.
    m_type = new SettingsPopUp(QSize(200, 24));
    // updateVisibility() compares the tag with "socks", so the spelling must stay the same in both
    // places.
    m_type->setItems({{QStringLiteral("HTTPS"), QStringLiteral("https")}, {QStringLiteral("SOCKS"), QStringLiteral("socks")}});
    m_type->setAccessibleName(L(QStringLiteral("proxy.type")));
    // Picking a type changes only which rows are shown; the type is stored by
    // validateAndSaveProxy().
    connect(m_type, &SettingsPopUp::picked, this, &ProxySettingsCard::updateVisibility);
    fields->addWidget(formRow(L(QStringLiteral("proxy.type")), m_type, m_form));
    m_server = field(QStringLiteral("127.0.0.1"), L(QStringLiteral("proxy.server")), m_form);
    fields->addWidget(formRow(L(QStringLiteral("proxy.server")), m_server, m_form));
    m_port = field(QStringLiteral("1080"), L(QStringLiteral("proxy.port")), m_form);
    fields->addWidget(formRow(L(QStringLiteral("proxy.port")), m_port, m_form));
    m_username = field(L(QStringLiteral("proxy.optional")), L(QStringLiteral("proxy.username")), m_form);
    m_usernameRow = formRow(L(QStringLiteral("proxy.username")), m_username, m_form);
    fields->addWidget(m_usernameRow);
    m_password = field(L(QStringLiteral("proxy.optional")), L(QStringLiteral("proxy.password")), m_form);
    m_password->setEchoMode(QLineEdit::Password);
    m_passwordRow = formRow(L(QStringLiteral("proxy.password")), m_password, m_form);
    fields->addWidget(m_passwordRow);
    m_passwordNote = UiStyle::label(L(QStringLiteral("proxy.passwordNotKept")), UiStyle::font(12), UiStyle::orange(), m_form);
    m_passwordNote->setWordWrap(true);
    m_passwordNote->setObjectName(QStringLiteral("proxyPasswordNotKept"));
    fields->addWidget(m_passwordNote);
    m_aria2AndTorrentsNote =
        UiStyle::label(L(QStringLiteral("proxy.aria2AndTorrents")), UiStyle::font(12), UiStyle::secondaryLabel(), m_form);
    m_aria2AndTorrentsNote->setWordWrap(true);
    fields->addWidget(m_aria2AndTorrentsNote);
    card->addBareRow(m_form);

    // Outside the form: a refused edit switches the proxy off, and the message says why.
    m_errorRow = new QWidget(this);
    auto *errorLine = new QHBoxLayout(m_errorRow);
    errorLine->setContentsMargins(16, 0, 16, 12);
    errorLine->setSpacing(6);
    auto *errorIcon = new QLabel(m_errorRow);
    errorIcon->setPixmap(UiStyle::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), 12, UiStyle::orange(),
                                               devicePixelRatioF()));
    errorLine->addWidget(errorIcon, 0, Qt::AlignTop);
    m_errorLabel = UiStyle::label(QString(), UiStyle::font(12), UiStyle::orange(), m_errorRow);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setObjectName(QStringLiteral("proxyValidationMessage"));
    errorLine->addWidget(m_errorLabel, 1);
    card->addBareRow(m_errorRow);

    connect(&manager.settings(), &DownloadSettings::useProxyChanged, this, [this] {
        // Switched on again, the form is being edited anew: the refusal has been read.
        if (m_manager.settings().useProxy())
            m_error.clear();
        // Runs for both directions of the switch. When it goes off, m_error is kept, so a refusal
        // stays in view while the form is hidden.
        updateVisibility();
    });
    // The note on the password depends on proxyPasswordKeptForThisRunOnly(), which is read again
    // when the stored password changes.
    connect(&manager.settings(), &DownloadSettings::proxyPasswordChanged, this, &ProxySettingsCard::updateVisibility);
    // Has to come last: setEdit() and updateVisibility() use the form, the notes and the error row
    // without null checks. It also sets the first visibility.
    loadProxySettings();
}

// Reports the first problem only, server before port: a server of two spaces gives the server
// message whatever the port holds. An empty port passes without reaching parsePort(). Type, user
// name and password are not checked.
std::optional<QString> ProxySettingsCard::validationError(const ProxyEdit &edit) {
    if (trimSpacesAndTabs(edit.server).isEmpty())
        return L(QStringLiteral("proxy.errorServer"));
    const QString port = trimSpacesAndTabs(edit.port);
    if (!port.isEmpty() && !ProxyConfig::parsePort(port))
        return L(QStringLiteral("proxy.errorPort"));
    return std::nullopt;
}

void ProxySettingsCard::loadProxySettings() {
    // Filled by position, so the values must follow the member order of ProxyEdit; its members are
    // all QString, and two swapped values would still compile. Whatever was typed in the form is
    // overwritten.
    setEdit(ProxyEdit{m_manager.settings().proxyType(), m_manager.settings().proxyServer(), m_manager.settings().proxyPort(), m_manager.settings().proxyUsername(),
                      m_manager.settings().proxyPassword()});
}

bool ProxySettingsCard::validateAndSaveProxy() {
    if (!m_manager.settings().useProxy()) {
        setValidationMessage(QString());
        return true;
    }
    DownloadSettings &settings = m_manager.settings();
    // A copy taken before any setter runs, so signals raised while saving cannot change what is
    // being saved.
    const ProxyEdit current = edit();
    if (const auto message = validationError(current)) {
        // No download may use a refused value, nor go on with the values it replaces as if the
        // user had not changed them: the proxy goes off, as stored, and the form shows what is
        // stored.
        settings.setUseProxy(false);
        // The refused text is lost here; switching the proxy on again shows the stored values.
        loadProxySettings();
        setValidationMessage(*message);
        return false;
    }
    setValidationMessage(QString());
    // Read before setProxyPassword(), which can change the answer. Kept before and lost now gives
    // false, once; on the next call this is already true, so the result is true and the user is
    // not held back again.
    const bool passwordWasLost = settings.proxyPasswordKeptForThisRunOnly();
    settings.setProxyType(current.type);
    // Trimmed as in validationError(), so the stored text is the text that was checked. User name
    // and password are stored as typed, spaces included.
    settings.setProxyServer(trimSpacesAndTabs(current.server));
    settings.setProxyPort(trimSpacesAndTabs(current.port));
    settings.setProxyUsername(current.username);
    settings.setProxyPassword(current.password);
    // Said once, when it happens: the next leave goes.
    return passwordWasLost || !settings.proxyPasswordKeptForThisRunOnly();
}

ProxyEdit ProxySettingsCard::edit() const {
    // Untrimmed, so that SettingsContentView can put an unsaved edit back exactly as typed after a
    // rebuild.
    return ProxyEdit{m_type->selectedTag(), m_server->text(), m_port->text(), m_username->text(), m_password->text()};
}

void ProxySettingsCard::setEdit(const ProxyEdit &edit) {
    m_type->setSelection(edit.type);
    m_server->setText(edit.server);
    m_port->setText(edit.port);
    m_username->setText(edit.username);
    m_password->setText(edit.password);
    updateVisibility();
}

void ProxySettingsCard::setValidationMessage(const QString &message) {
    // m_error decides whether the row is shown and the label holds the words, so both are set
    // together. An empty message hides the row.
    m_error = message;
    m_errorLabel->setText(message);
    updateVisibility();
}

void ProxySettingsCard::updateVisibility() {
    m_form->setVisible(m_manager.settings().useProxy());
    const bool socks = m_type->selectedTag() == QLatin1String("socks");
    // With another type the two rows are only hidden: their text stays in the fields, and edit()
    // still reads it and saving still stores it.
    m_usernameRow->setVisible(socks);
    m_passwordRow->setVisible(socks);
    m_passwordNote->setVisible(socks && m_manager.settings().proxyPasswordKeptForThisRunOnly());
    m_errorRow->setVisible(!m_error.isEmpty());
}

} // namespace tarvio::ui
