/*
 * Shows a running parse as a fixed-size page and redraws it from whatever state it is handed. The
 * constructor builds the frame once and ends with an empty setState(), and each later call passes
 * the whole state again, not a change to it. Step rows are the only widgets made afterwards: they
 * are kept between calls, added or dropped to match the number of steps, then repainted.
 * Cancelling is only passed on as a signal, and the page does not stop anything itself.
 */
#include "ui/sheets/parsing_progress_view.h"

#include "storage/localization.h"
#include "ui/widgets/action_button.h"
#include "ui/widgets/busy_indicator.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace tarvio::ui {

ParsingProgressView::ParsingProgressView(QWidget *parent) : QWidget(parent) {
    setFixedSize(680, 480);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(UiStyle::sheetHeader(L(QStringLiteral("preview.title")), this));
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *currentRow = new QHBoxLayout;
    currentRow->setContentsMargins(24, 16, 24, 0);
    currentRow->setSpacing(8);
    currentRow->addWidget(new BusyIndicator(16, this));
    m_current = UiStyle::label(QString(), UiStyle::font(13), UiStyle::secondaryLabel(), this);
    m_current->setTextFormat(Qt::PlainText);
    // With an ignored width the text takes the space the row has left. Otherwise a long step would
    // ask for its full length inside a page that cannot grow.
    m_current->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    currentRow->addWidget(m_current, 1);
    column->addLayout(currentRow);
    column->addSpacing(16);

    auto *inputRow = new QHBoxLayout;
    inputRow->setContentsMargins(24, 0, 24, 0);
    inputRow->setSpacing(8);
    m_badge = UiStyle::label(QString(), UiStyle::font(11, QFont::Bold), UiStyle::blue(), this);
    m_badge->setStyleSheet(QStringLiteral("QLabel{background:%1;border-radius:9px;padding:3px 8px;}")
                               .arg(UiStyle::css(UiStyle::withOpacity(UiStyle::blue(), 0.12))));
    inputRow->addWidget(m_badge);
    m_url = UiStyle::label(QString(), UiStyle::monospaceFont(12), UiStyle::tertiaryLabel(), this);
    // The input can be arbitrary text, and plain format keeps anything that looks like markup from
    // being rendered as rich text.
    m_url->setTextFormat(Qt::PlainText);
    m_url->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    inputRow->addWidget(m_url, 1);
    column->addLayout(inputRow);
    column->addSpacing(16);

    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_stepHost = new QWidget(m_scroll);
    m_stepLayout = new QVBoxLayout(m_stepHost);
    m_stepLayout->setContentsMargins(24, 8, 24, 8);
    m_stepLayout->setSpacing(4);
    // This stretch stays the last item of the layout and holds a short list of steps at the top of
    // the scroll area.
    m_stepLayout->addStretch();
    m_scroll->setWidget(m_stepHost);
    column->addWidget(m_scroll, 1);
    column->addSpacing(8);
    column->addWidget(UiStyle::divider(Qt::Horizontal, this));

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(24, 14, 24, 14);
    footer->addStretch();
    m_cancel = new ActionButton(L(QStringLiteral("add.cancel")), QStringLiteral("xmark"),
                                ActionButton::Style::filled(UiStyle::red()), this);
    footer->addWidget(m_cancel);
    column->addLayout(footer);
    connect(m_cancel, &QPushButton::clicked, this, &ParsingProgressView::cancelRequested);
    // Comes last because setState() uses the labels, the scroll area and the step layout made
    // above.
    setState(QString(), QString(), {});
}

QString ParsingProgressView::sourceLabelKey(const QString &source) {
    if (source == QLatin1String("clipboard"))
        return QStringLiteral("parsing.source.clipboard");
    if (source == QLatin1String("drag"))
        return QStringLiteral("parsing.source.drag");
    return QStringLiteral("parsing.source.manual");
}

QString ParsingProgressView::currentStepText(const QStringList &steps) {
    return steps.isEmpty() ? L(QStringLiteral("toolbar.parsing")) : steps.last();
}

// Safe to call repeatedly with the same values. With no steps the list is hidden, all rows are
// deleted and the spinner's text falls back to the generic one.
void ParsingProgressView::setState(const QString &url, const QString &source, const QStringList &steps) {
    m_current->setText(currentStepText(steps));
    m_badge->setText(L(sourceLabelKey(source)));
    m_url->setText(url);
    m_scroll->setVisible(!steps.isEmpty());
    // Compared before m_steps is overwritten. Going from 3 steps to 4 scrolls to the end, while
    // new wording for the fourth leaves the scroll position where the user put it.
    const bool countChanged = steps.size() != m_steps.size();
    m_steps = steps;

    // Deleting a row's widget also takes it out of the layout, so the rows and m_steps stay the
    // same length.
    while (m_rows.size() > steps.size())
        delete m_rows.takeLast();
    for (int i = 0; i < steps.size(); ++i) {
        if (i == m_rows.size()) {
            auto *row = new QWidget(m_stepHost);
            auto *layout = new QHBoxLayout(row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(6);
            auto *icon = new QLabel(row);
            icon->setObjectName(QStringLiteral("stepIcon"));
            icon->setFixedWidth(14);
            icon->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
            icon->setContentsMargins(0, 2, 0, 0);
            auto *text = new QLabel(row);
            text->setObjectName(QStringLiteral("stepText"));
            text->setTextFormat(Qt::PlainText);
            text->setWordWrap(true);
            text->setFont(UiStyle::monospaceFont(12));
            layout->addWidget(icon, 0, Qt::AlignTop);
            layout->addWidget(text, 1);
            // Inserts before the trailing stretch: with two rows the layout counts 3 items, so the
            // new row goes in at 2 and the stretch moves to 3.
            m_stepLayout->insertWidget(m_stepLayout->count() - 1, row);
            m_rows.append(row);
        }
        // Only the last step counts as running. Of three steps, rows 0 and 1 get the tick and row
        // 2 the filled circle, and since a kept row can change from one to the other, its icon,
        // text and colour are set again on every call.
        const bool current = i == steps.size() - 1;
        auto *icon = m_rows[i]->findChild<QLabel *>(QStringLiteral("stepIcon"));
        auto *text = m_rows[i]->findChild<QLabel *>(QStringLiteral("stepText"));
        icon->setPixmap(UiStyle::symbolPixmap(current ? QStringLiteral("circle.fill") : QStringLiteral("checkmark.circle.fill"), 10,
                                              current ? UiStyle::blue() : UiStyle::green(), devicePixelRatioF()));
        icon->setProperty("symbol", current ? QStringLiteral("circle.fill") : QStringLiteral("checkmark.circle.fill"));
        text->setText(steps[i]);
        QPalette palette = text->palette();
        palette.setColor(QPalette::WindowText, current ? UiStyle::label() : UiStyle::secondaryLabel());
        text->setPalette(palette);
        text->setProperty("current", current);
    }
    if (countChanged && !steps.isEmpty()) {
        // After the layout has placed the new row.
        QTimer::singleShot(0, this, [this] { m_scroll->verticalScrollBar()->setValue(m_scroll->verticalScrollBar()->maximum()); });
    }
}

} // namespace tarvio::ui
