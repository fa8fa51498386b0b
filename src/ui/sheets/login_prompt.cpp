/*
 * Asks how to go on with an input whose site wants a login, and passes the answer to the manager's
 * parse flow. The constructor builds everything that stays the same, while refresh() fills the box
 * showing the input, once at construction and again whenever the flow's raw input changes. Cancel
 * and login lower the flow's prompt flag, skip calls skipLogin(), and login also emits
 * loginRequested.
 */
#include "ui/sheets/login_prompt.h"

#include "manager/intake/parse_flow.h"
#include "storage/localization.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarvio::ui {

// The manager is held by reference for the button handlers and refresh(), so it has to outlive the
// prompt.
LoginPrompt::LoginPrompt(DownloadManager &manager, QWidget *parent) : QWidget(parent), m_manager(manager) {
    setFixedWidth(440);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QVBoxLayout;
    header->setContentsMargins(24, 20, 24, 0);
    header->setSpacing(12);
    auto *icon = new QLabel(this);
    icon->setPixmap(UiStyle::symbolPixmap(QStringLiteral("person.crop.circle.badge.questionmark"), 36, UiStyle::blue(),
                                          devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    header->addWidget(icon);
    QLabel *title = UiStyle::label(L(QStringLiteral("login.promptTitle")), UiStyle::font(16, QFont::Bold), UiStyle::label(), this);
    title->setAlignment(Qt::AlignCenter);
    header->addWidget(title);
    QLabel *message = UiStyle::label(L(QStringLiteral("login.promptMsg")), UiStyle::font(13), UiStyle::secondaryLabel(), this);
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    header->addWidget(message);
    m_input = UiStyle::label(QString(), UiStyle::monospaceFont(12, QFont::Medium), UiStyle::blue(), this);
    // The input is shown as it was entered; a QLabel left to decide for itself could take it for
    // rich text.
    m_input->setTextFormat(Qt::PlainText);
    m_input->setWordWrap(true);
    m_input->setStyleSheet(QStringLiteral("QLabel{background:%1;border-radius:6px;padding:4px 8px;}")
                               .arg(UiStyle::css(UiStyle::withOpacity(UiStyle::blue(), 0.08))));
    header->addWidget(m_input);
    column->addLayout(header);
    column->addSpacing(16);

    auto *security = new QWidget(this);
    // Asks Qt to paint this plain container's background from its style sheet.
    security->setAttribute(Qt::WA_StyledBackground);
    security->setStyleSheet(QStringLiteral("background:%1;").arg(UiStyle::css(UiStyle::withOpacity(UiStyle::green(), 0.05))));
    auto *securityRow = new QHBoxLayout(security);
    securityRow->setContentsMargins(24, 10, 24, 10);
    securityRow->setSpacing(6);
    auto *lock = new QLabel(security);
    lock->setPixmap(UiStyle::symbolPixmap(QStringLiteral("lock.shield.fill"), 13, UiStyle::green(), devicePixelRatioF()));
    securityRow->addWidget(lock);
    QLabel *securityText = UiStyle::label(L(QStringLiteral("login.security")), UiStyle::font(11, QFont::DemiBold), UiStyle::red(), security);
    securityText->setWordWrap(true);
    securityRow->addWidget(securityText, 1);
    column->addWidget(security);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(24, 14, 24, 14);
    buttons->setSpacing(12);
    m_cancel = UiStyle::tintedButton(L(QStringLiteral("add.cancel")), UiStyle::gray(), false, this);
    m_skip = UiStyle::tintedButton(L(QStringLiteral("login.skip")), UiStyle::orange(), false, this);
    m_login = UiStyle::tintedButton(L(QStringLiteral("login.goLogin")), UiStyle::blue(), true, this);
    buttons->addWidget(m_cancel, 1);
    buttons->addWidget(m_skip, 1);
    buttons->addWidget(m_login, 1);
    column->addLayout(buttons);

    // Cancelling only lowers the flag; nothing here clears the input or starts a parse.
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_manager.parseFlow().setShowLoginPrompt(false); });
    connect(m_skip, &QPushButton::clicked, this, [this] { m_manager.parseFlow().skipLogin(); });
    connect(m_login, &QPushButton::clicked, this, [this] {
        ParseFlow &flow = m_manager.parseFlow();
        // The flag is lowered before the signal goes out, so a receiver that opens a window finds
        // the prompt already dismissed. The site's name and address are read afterwards, so
        // lowering the flag must leave them in place.
        flow.setShowLoginPrompt(false);
        emit loginRequested(flow.loginSiteName(), flow.loginSiteUrl());
    });
    connect(&manager.parseFlow(), &ParseFlow::currentRawInputChanged, this, &LoginPrompt::refresh);
    refresh();
}

void LoginPrompt::refresh() {
    // At most two lines, the middle left out.
    const QString input = m_manager.parseFlow().currentRawInput();
    const QFontMetrics metrics(m_input->font());
    // The box has 440 - 48 - 16 = 376 pixels per line: the prompt's width less the header's two
    // margins of 24 and the box's two paddings of 8. Two lines make 752, less four average
    // characters for the space that wrapping leaves at a line's end; at 7 pixels a character that
    // is 724. The 440 has to match setFixedWidth() in the constructor.
    m_input->setText(metrics.elidedText(input, Qt::ElideMiddle, (440 - 48 - 16) * 2 - metrics.averageCharWidth() * 4));
}

} // namespace tarvio::ui
