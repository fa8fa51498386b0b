/*
 * Builds the banner once with empty texts and then refills it from each progress snapshot passed
 * to setProgress. The static functions derive visibility, mode and wording from the snapshot
 * alone, so they can be used without a widget. Pending entries decide the mode, which in turn
 * picks the tint, icon, summary and button. Clicks change nothing here: they only go out as
 * signals, and the banner stays as it is until the next setProgress.
 */
#include "ui/list/collection_import_banner.h"

#include "storage/localization.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarvio::ui {

CollectionImportBanner::CollectionImportBanner(QWidget *parent) : QWidget(parent) {
    // A QWidget subclass paints a style sheet background only with this attribute; the object name
    // must match the selector in setProgress, which keeps the tint off the child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setObjectName(QStringLiteral("collectionImportBanner"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(12);
    m_icon = new QLabel(this);
    row->addWidget(m_icon);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_heading = UiStyle::label(QString(), UiStyle::font(12, QFont::DemiBold), UiStyle::label(), this);
    m_summary = UiStyle::label(QString(), UiStyle::font(11), UiStyle::secondaryLabel(), this);
    m_failures = UiStyle::label(QString(), UiStyle::font(11), UiStyle::secondaryLabel(), this);
    m_failures->setObjectName(QStringLiteral("collectionImportFailures"));
    // Titles and reasons that look like markup are shown literally instead of being rendered as
    // rich text.
    m_failures->setTextFormat(Qt::PlainText);
    m_failures->setWordWrap(true);
    texts->addWidget(m_heading);
    texts->addWidget(m_summary);
    texts->addWidget(m_failures);
    row->addLayout(texts);
    row->addStretch();
    m_resume = new QPushButton(L(QStringLiteral("collection.resumePending")), this);
    m_retry = new QPushButton(L(QStringLiteral("collection.retryFailed")), this);
    m_dismiss = new QPushButton(L(QStringLiteral("collection.dismissImport")), this);
    m_dismiss->setObjectName(QStringLiteral("dismissImportButton"));
    m_resume->setFont(UiStyle::font(11));
    m_retry->setFont(UiStyle::font(11));
    m_dismiss->setFont(UiStyle::font(11));
    row->addWidget(m_resume);
    row->addWidget(m_retry);
    row->addWidget(m_dismiss);
    connect(m_resume, &QPushButton::clicked, this, &CollectionImportBanner::resumeRequested);
    connect(m_retry, &QPushButton::clicked, this, &CollectionImportBanner::retryRequested);
    connect(m_dismiss, &QPushButton::clicked, this, &CollectionImportBanner::dismissRequested);
    // Stays hidden until setProgress gets a progress worth showing.
    hide();
}

bool CollectionImportBanner::isShown(const std::optional<SiteCollectionImportProgress> &progress) {
    return progress && (!progress->pendingItems.isEmpty() || !progress->failures.isEmpty());
}

bool CollectionImportBanner::isResumeMode(const SiteCollectionImportProgress &progress) {
    return !progress.pendingItems.isEmpty();
}

QString CollectionImportBanner::summaryText(const SiteCollectionImportProgress &progress) {
    if (isResumeMode(progress)) {
        // The placeholders are filled in this order, so the translated text must number them to
        // match: enqueued, selected, pending, failed. The retry text has no pending count, which
        // makes failed its third.
        return L(QStringLiteral("collection.resumePendingBanner"))
            .arg(progress.enqueuedCount)
            .arg(progress.totalSelectedCount)
            .arg(progress.pendingItems.size())
            .arg(progress.failures.size());
    }
    return L(QStringLiteral("collection.retryFailedBanner"))
        .arg(progress.enqueuedCount)
        .arg(progress.totalSelectedCount)
        .arg(progress.failures.size());
}

QString CollectionImportBanner::failuresText(const SiteCollectionImportProgress &progress) {
    QStringList lines;
    for (qsizetype i = 0; i < progress.failures.size() && i < kShownFailures; ++i) {
        const SiteCollectionImportFailure &failure = progress.failures.at(i);
        // Both values go into one arg call, so a "%1" or "%2" inside a title is not replaced by
        // the reason.
        lines << L(QStringLiteral("collection.failureLine")).arg(failure.item.title, failure.reason);
    }
    // With 5 failures, three lines are followed by one that counts the other 2; with exactly 3
    // there is no extra line.
    if (progress.failures.size() > kShownFailures)
        lines << L(QStringLiteral("collection.moreFailures")).arg(progress.failures.size() - kShownFailures);
    return lines.join(QLatin1Char('\n'));
}

void CollectionImportBanner::setProgress(const std::optional<SiteCollectionImportProgress> &progress, bool running) {
    // Also guards the dereferences below, since an absent progress counts as not shown.
    if (!isShown(progress)) {
        hide();
        return;
    }
    const bool resume = isResumeMode(*progress);
    const QColor tint = resume ? UiStyle::blue() : UiStyle::orange();
    setStyleSheet(QStringLiteral("#collectionImportBanner{background:%1;}").arg(UiStyle::css(UiStyle::withOpacity(tint, 0.08))));
    m_icon->setPixmap(UiStyle::symbolPixmap(resume ? QStringLiteral("arrow.triangle.2.circlepath.circle.fill")
                                                   : QStringLiteral("exclamationmark.arrow.triangle.2.circlepath"),
                                            18, tint, devicePixelRatioF()));
    m_heading->setText(progress->title.value_or(L(QStringLiteral("collection.previewTitle"))));
    m_summary->setText(summaryText(*progress));
    const QString failures = failuresText(*progress);
    m_failures->setText(failures);
    m_failures->setVisible(!failures.isEmpty());
    m_resume->setVisible(resume);
    m_resume->setEnabled(!running);
    // Pending entries take precedence: 2 pending and 1 failed offer resume alone, and retry
    // appears once nothing is pending.
    m_retry->setVisible(!resume && !progress->failures.isEmpty());
    m_retry->setEnabled(!running);
    show();
}

} // namespace tarvio::ui
