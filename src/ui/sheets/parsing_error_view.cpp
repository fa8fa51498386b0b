#include "ui/sheets/parsing_error_view.h"

#include "storage/localization.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tarvio::ui {

ParsingErrorView::ParsingErrorView(QWidget *parent) : QWidget(parent) {
    setFixedSize(680, 480);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(UiStyle::sheetHeader(L(QStringLiteral("preview.title")), this));
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));
    column->addStretch();

    auto *icon = new QLabel(this);
    icon->setPixmap(UiStyle::symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), 40, UiStyle::orange(),
                                          devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addSpacing(16);
    m_title = UiStyle::label(L(QStringLiteral("parsing.failed")), UiStyle::font(16, QFont::DemiBold), UiStyle::label(), this);
    m_title->setAlignment(Qt::AlignCenter);
    column->addWidget(m_title);
    column->addSpacing(16);
    m_message = UiStyle::label(QString(), UiStyle::font(13), UiStyle::secondaryLabel(), this);
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    m_message->setAlignment(Qt::AlignCenter);
    m_message->setContentsMargins(40, 0, 40, 0);
    m_message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(m_message);
    column->addStretch();
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(24, 14, 24, 14);
    m_cancel = new ActionButton(L(QStringLiteral("add.cancel")), QStringLiteral("xmark"),
                                ActionButton::Style::filled(UiStyle::red()), this);
    m_retry = new ActionButton(L(QStringLiteral("parsing.retry")), QStringLiteral("arrow.clockwise"),
                               ActionButton::Style::filled(UiStyle::blue()), this);
    footer->addWidget(m_cancel);
    footer->addStretch();
    footer->addWidget(m_retry);
    column->addLayout(footer);
    connect(m_cancel, &QPushButton::clicked, this, &ParsingErrorView::cancelRequested);
    connect(m_retry, &QPushButton::clicked, this, &ParsingErrorView::retryRequested);
}

void ParsingErrorView::setError(const QString &error) {
    // Input without a link was never parsed, and there is nothing to try again: the user
    // types another.
    const bool noLink = error == L(QStringLiteral("error.noUrl"));
    m_title->setText(L(noLink ? QStringLiteral("parsing.noLink") : QStringLiteral("parsing.failed")));
    m_message->setText(error);
    m_retry->setVisible(!noLink);
}

} // namespace tarvio::ui
