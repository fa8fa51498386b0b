#pragma once

#include "ui/sheets/video_preview_choices.h"

#include <QComboBox>
#include <QList>
#include <QString>
#include <QStringList>

namespace tarvio::ui {

// The choice control of the sheets and settings panes: a drop-down list of (title, tag) items
// at a size its caller fixes, whatever the titles' widths. The selection is a tag, owned by the
// caller: setSelection() shows the item carrying it (and changes nothing when none does), and a
// pick by the user announces the picked item's tag once. The list is rebuilt only when its
// items change, so a caller may set them on every update. Main thread only.
class FixedWidthPopUp final : public QComboBox {
    Q_OBJECT

public:
    FixedWidthPopUp(int width, int height, QWidget *parent = nullptr);

    // `separatorBeforeLastN` trailing items are set apart by a separator (none for 0 or less,
    // or more than the item count).
    void setItems(const QList<PopUpItem> &items, int separatorBeforeLastN = 0);
    [[nodiscard]] const QList<PopUpItem> &items() const { return m_items; }
    // Shows the first item whose tag is `tag`; with none, what is shown stays as it is.
    void setSelection(const QString &tag);
    // The tag of the item shown; empty when none is.
    [[nodiscard]] QString currentTag() const;
    // Picks the item with `tag` as the user would (for keyboard-free callers and tests); false
    // when no item carries it.
    bool pick(const QString &tag);

signals:
    // The user picked the item with this tag.
    void selectionChanged(const QString &tag);

private:
    QList<PopUpItem> m_items;
    int m_separatorBeforeLastN = 0;
};

} // namespace tarvio::ui
