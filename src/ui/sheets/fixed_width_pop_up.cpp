/*
 * Keeps a combo box at one size and separates changes made by code from choices made by the user.
 * setItems() and setSelection() work with signals blocked, while selectionChanged comes only from
 * QComboBox::activated. Qt emits that signal for a user's choice, and pick() emits it by hand.
 */
#include "ui/sheets/fixed_width_pop_up.h"

namespace tarvio::ui {

FixedWidthPopUp::FixedWidthPopUp(int width, int height, QWidget *parent) : QComboBox(parent) {
    setFixedSize(width, height);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(1);
    connect(this, &QComboBox::activated, this, [this](int index) {
        const QVariant tag = itemData(index);
        if (tag.isValid())
            emit selectionChanged(tag.toString());
    });
}

void FixedWidthPopUp::setItems(const QList<PopUpItem> &items, int separatorBeforeLastN) {
    // Tags are compared as well as titles: a list whose titles stay but whose values change
    // must not hand out the old values.
    if (items == m_items && separatorBeforeLastN == m_separatorBeforeLastN)
        return;
    // clear() drops the selection, so the shown tag is noted first and looked up again after the
    // refill. If its item is gone, setSelection() leaves whatever the refill made current.
    const QString shown = currentTag();
    m_items = items;
    m_separatorBeforeLastN = separatorBeforeLastN;
    const QSignalBlocker quiet(this);
    clear();
    // With 5 items and the last 2 set apart this is 3, so the separator goes in before items[3].
    // It takes up a row of its own, which is why the tooltip below goes to count() - 1 and not to
    // i.
    const qsizetype separatorAt = separatorBeforeLastN < 1 ? -1 : items.size() - separatorBeforeLastN;
    for (qsizetype i = 0; i < items.size(); ++i) {
        if (i == separatorAt)
            insertSeparator(count());
        addItem(items[i].title, items[i].tag);
        setItemData(count() - 1, items[i].title, Qt::ToolTipRole);
    }
    if (!shown.isEmpty())
        setSelection(shown);
}

void FixedWidthPopUp::setSelection(const QString &tag) {
    // Checking the current item first keeps it in place when several items carry the same tag;
    // findData() would jump to the first of them.
    if (currentIndex() >= 0 && itemData(currentIndex()).isValid() && itemData(currentIndex()).toString() == tag)
        return;
    const int index = findData(tag);
    if (index < 0)
        return;
    const QSignalBlocker quiet(this);
    setCurrentIndex(index);
}

QString FixedWidthPopUp::currentTag() const {
    const QVariant tag = currentIndex() >= 0 ? itemData(currentIndex()) : QVariant();
    return tag.isValid() ? tag.toString() : QString();
}

bool FixedWidthPopUp::pick(const QString &tag) {
    const int index = findData(tag);
    if (index < 0)
        return false;
    setCurrentIndex(index);
    // setCurrentIndex() does not emit activated, so it is emitted here, even when the item was
    // already current.
    emit activated(index);
    return true;
}

} // namespace tarvio::ui
