#pragma once

#include "sites/site_collection_import_progress.h"

#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace tarvio::ui {

// The one-line banner between the toolbar and the task list while a collection import has
// entries pending (resume mode, blue) or failed ones and nothing pending (retry mode, orange).
// It names the collection, sums up the counts, says why the first entries failed and offers the
// mode's button, and a button that puts the import away. While an import step runs, resume is
// disabled: pressing it then would start a second pass over the same pending entries beside the
// running one.
class CollectionImportBanner final : public QWidget {
    Q_OBJECT

public:
    explicit CollectionImportBanner(QWidget *parent = nullptr);

    // The banner (and the divider under it) is shown for this progress.
    [[nodiscard]] static bool isShown(const std::optional<SiteCollectionImportProgress> &progress);
    [[nodiscard]] static bool isResumeMode(const SiteCollectionImportProgress &progress);
    [[nodiscard]] static QString summaryText(const SiteCollectionImportProgress &progress);
    // One line per failed entry, its title and why it failed, for the first kShownFailures; then
    // how many more failed. Empty when none failed.
    [[nodiscard]] static QString failuresText(const SiteCollectionImportProgress &progress);
    static constexpr int kShownFailures = 3;

    // Shows `progress` (hides the banner when it is not to be shown); `running` tells whether an
    // import step is under way.
    void setProgress(const std::optional<SiteCollectionImportProgress> &progress, bool running);

    [[nodiscard]] QLabel *headingLabel() const { return m_heading; }
    [[nodiscard]] QLabel *summaryLabel() const { return m_summary; }
    [[nodiscard]] QPushButton *resumeButton() const { return m_resume; }
    [[nodiscard]] QPushButton *retryButton() const { return m_retry; }
    [[nodiscard]] QLabel *failuresLabel() const { return m_failures; }
    [[nodiscard]] QPushButton *dismissButton() const { return m_dismiss; }

signals:
    void resumeRequested();
    void retryRequested();
    void dismissRequested();

private:
    QLabel *m_icon;
    QLabel *m_heading;
    QLabel *m_summary;
    QLabel *m_failures;
    QPushButton *m_resume;
    QPushButton *m_retry;
    QPushButton *m_dismiss;
};

} // namespace tarvio::ui
