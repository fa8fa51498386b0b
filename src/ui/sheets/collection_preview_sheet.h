#pragma once

#include "sites/site_collection_plan.h"

#include <QString>
#include <QWidget>

class QLabel;
class QListView;

namespace tarvio::ui {

class ActionButton;
class CollectionEntryModel;

// The preview sheet's content for a parsed collection (a playlist, a channel): every entry with
// a mark of whether it can be downloaded, the counts, the plan's warnings, and one button that
// imports every supported entry. There is no choice per entry. The entries are a list model and
// a view that paints only the rows in sight, so a collection of hundreds of thousands of entries
// opens as fast as one of ten; entries the plan could not keep are counted in a line of their
// own. The sheet shows the plan it was made with and only announces its buttons. In the list
// the arrow keys move between entries and Ctrl+C copies the current entry's URL; Esc is Cancel.
// Main thread only.
class CollectionPreviewSheet final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kWidth = 620;
    // The entry list's height follows its rows within these bounds, then scrolls.
    static constexpr int kListMinHeight = 220;
    static constexpr int kListMaxHeight = 320;

    explicit CollectionPreviewSheet(SiteCollectionPlan plan, QWidget *parent = nullptr);

    // The plan's title, else the generic collection title.
    [[nodiscard]] static QString heading(const SiteCollectionPlan &plan);
    // "<supported>: n    <unsupported>: m".
    [[nodiscard]] static QString countsLine(const SiteCollectionPlan &plan);
    // "<import supported> (n)".
    [[nodiscard]] static QString importTitle(const SiteCollectionPlan &plan);
    // Something is supported and the site lets the collection be imported.
    [[nodiscard]] static bool importEnabled(const SiteCollectionPlan &plan);
    // "<not shown>: n" for the plan's entries without an item; empty when there are none.
    [[nodiscard]] static QString notShownLine(const SiteCollectionPlan &plan);

    [[nodiscard]] const SiteCollectionPlan &plan() const { return m_plan; }
    [[nodiscard]] QLabel *headingLabel() const { return m_heading; }
    [[nodiscard]] QLabel *countsLabel() const { return m_counts; }
    // Null when the plan has no warnings.
    [[nodiscard]] QLabel *warningsLabel() const { return m_warnings; }
    // Null when every entry of the page is in the plan.
    [[nodiscard]] QLabel *notShownLabel() const { return m_notShown; }
    // One row per plan item, in plan order.
    [[nodiscard]] QListView *entryList() const { return m_list; }
    [[nodiscard]] CollectionEntryModel *entryModel() const { return m_model; }
    // The texts the row at `row` shows: the title on one line, the URL on at most two, each cut
    // with an ellipsis where it does not fit. Empty outside the list.
    [[nodiscard]] QString shownTitle(int row) const;
    [[nodiscard]] QString shownUrl(int row) const;
    [[nodiscard]] ActionButton *cancelButton() const { return m_cancel; }
    [[nodiscard]] ActionButton *importButton() const { return m_import; }

signals:
    void importRequested();
    void cancelRequested();

private:
    void copyCurrentUrl() const;

    const SiteCollectionPlan m_plan;
    QLabel *m_heading;
    QLabel *m_counts;
    QLabel *m_notShown = nullptr;
    QLabel *m_warnings = nullptr;
    CollectionEntryModel *m_model;
    QListView *m_list;
    ActionButton *m_cancel;
    ActionButton *m_import;
};

} // namespace tarvio::ui
