/*
 * Shows a parse notice as a title and a message, with buttons to cancel or try again. message()
 * maps a notice to its text without touching the widgets, and setError() puts that text on screen
 * and adapts the title and the retry button. The constructor leaves the message empty, so
 * setError() has to be called for the view to say what happened. The buttons only emit signals;
 * acting on them is up to the receiver.
 */
#include "ui/sheets/parsing_error_view.h"

#include "storage/localization.h"
#include "storage/user_facing_error_message.h"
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
    // This stretch and the one below the message share the spare height, which keeps the icon and
    // texts in the middle between header and footer.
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
    // Messages can contain values and details taken from the notice, so they are shown literally
    // and never read as rich text.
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

QString ParsingErrorView::message(const ParseNotice &notice) {
    using Code = ParseNotice::Code;
    // QList::value() returns an empty value for an index past the end, so a notice may carry fewer
    // values than its code can use.
    const auto value = [&](qsizetype index) { return notice.values.value(index); };
    switch (notice.code) {
    case Code::noLink:
        return L(QStringLiteral("error.noUrl"));
    case Code::unsupportedSite:
        return L(QStringLiteral("error.unsupportedSite"));
    case Code::notDownloadable:
        return L(QStringLiteral("error.directHTTPNotDownloadable"));
    case Code::parseFailed:
        return UserFacingErrorMessage::text(notice.failure, QStringLiteral("error.user.parseGeneric"));
    case Code::redirectUnresolved:
        return L(QStringLiteral("error.redirectResolveFailed"));
    // Each part is added only if present. The values A, B and C give the base text followed by "
    // (A) [B] - C"; with B empty it ends in " (A) - C".
    case Code::collectionNotPreviewable: {
        QString text = L(QStringLiteral("error.collectionPreviewUnsupported"));
        if (!value(0).isEmpty())
            text += QStringLiteral(" (") + value(0) + QLatin1Char(')');
        if (!value(1).isEmpty())
            text += QStringLiteral(" [") + value(1) + QLatin1Char(']');
        if (!value(2).isEmpty())
            text += QStringLiteral(" - ") + value(2);
        return text;
    }
    case Code::collectionImportNothing:
        return L(QStringLiteral("error.collectionImportNoSupportedEntries"));
    case Code::collectionImportPartial:
        // Passing all four values in one call fills the markers in a single pass. With chained
        // arg() calls, a value that itself contains something like %2 would be taken for a marker.
        return L(QStringLiteral("warning.collectionImportPartial")).arg(value(0), value(1), value(2), value(3));
    // The detail is shown as it stands, without a lookup in the localization.
    case Code::inputRefused:
        return notice.detail;
    }
    // Reached only when the code holds none of the values handled above.
    return L(QStringLiteral("error.user.parseGeneric"));
}

void ParsingErrorView::setError(const ParseNotice &notice) {
    // Input without a link was never parsed, and there is nothing to try again: the user
    // types another.
    const bool noLink = notice.code == ParseNotice::Code::noLink;
    m_title->setText(L(noLink ? QStringLiteral("parsing.noLink") : QStringLiteral("parsing.failed")));
    m_message->setText(message(notice));
    // Set on every call and not just hidden for a missing link, so the button comes back when the
    // same view later shows another kind of notice.
    m_retry->setVisible(!noLink);
}

} // namespace tarvio::ui
