#pragma once

#include "sites/site_collection_plan.h"

#include <QList>
#include <QString>
#include <QWidget>

class QLabel;
class QScrollArea;

namespace tarvio::ui {

class ActionButton;

// The preview sheet's content for a parsed collection (a playlist, a channel): every entry with
// a mark of whether it can be downloaded, the counts, the plan's warnings, and one button that
// imports every supported entry. There is no choice per entry. The sheet shows the plan it was
// made with and only announces its buttons. Esc is Cancel. Main thread only.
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

    [[nodiscard]] const SiteCollectionPlan &plan() const { return m_plan; }
    [[nodiscard]] QLabel *headingLabel() const { return m_heading; }
    [[nodiscard]] QLabel *countsLabel() const { return m_counts; }
    // Null when the plan has no warnings.
    [[nodiscard]] QLabel *warningsLabel() const { return m_warnings; }
    [[nodiscard]] QScrollArea *entryList() const { return m_list; }
    // One row per plan item, in plan order; each holds the labels "entryIcon" (its "symbol"
    // property names the mark), "entryTitle" and "entryUrl".
    [[nodiscard]] QList<QWidget *> entryRows() const { return m_rows; }
    [[nodiscard]] ActionButton *cancelButton() const { return m_cancel; }
    [[nodiscard]] ActionButton *importButton() const { return m_import; }

signals:
    void importRequested();
    void cancelRequested();

private:
    QWidget *entryRow(const SiteCollectionPlanItem &item, int textWidth, QWidget *parent);

    const SiteCollectionPlan m_plan;
    QLabel *m_heading;
    QLabel *m_counts;
    QLabel *m_warnings = nullptr;
    QScrollArea *m_list;
    QList<QWidget *> m_rows;
    ActionButton *m_cancel;
    ActionButton *m_import;
};

} // namespace tarvio::ui
