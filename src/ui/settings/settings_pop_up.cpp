/*
 * Keeps two paths apart in a fixed-size combo box: code sets the shown item through setItems() and
 * setSelection() with the box's signals blocked, while a user's choice arrives through activated()
 * and leaves as picked(). bound() joins both paths to a settings object. Call setItems() first and
 * setSelection() after it, because a rebuild drops the current item. Separators are rows without a
 * tag, so the tag searches test that a row's data is valid before they compare it.
 */
#include "ui/settings/settings_pop_up.h"

#include "manager/download_manager.h"
#include "ui/widgets/ui_style.h"

#include <QAbstractItemView>
#include <QSignalBlocker>
#include <QStyleOptionComboBox>
#include <QStylePainter>

#include <algorithm>

namespace tarvio::ui {

SettingsPopUp::SettingsPopUp(QSize size, QWidget *parent) : QComboBox(parent) {
    setFixedSize(size);
    setFont(UiStyle::font(13));
    // Long titles (folder paths) are cut in the middle, the pop-up keeps its width.
    view()->setTextElideMode(Qt::ElideMiddle);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Qt emits activated() for a user's choice and not for setCurrentIndex(), so changes made by
    // code are never reported as picks.
    connect(this, &QComboBox::activated, this, [this](int index) {
        const QVariant tag = itemData(index);
        if (tag.isValid())
            emit picked(tag.toString());
    });
}

SettingsPopUp *SettingsPopUp::bound(const QList<Item> &items, DownloadSettings &settings,
                                    QString (DownloadSettings::*getter)() const,
                                    void (DownloadSettings::*setter)(const QString &), void (DownloadSettings::*changed)(),
                                    QWidget *parent) {
    auto *popUp = new SettingsPopUp(QSize(200, 24), parent);
    popUp->setItems(items);
    // Filling the box made its first item current, and setSelection() leaves that in place when no
    // tag matches; the comparison below finds this case.
    popUp->setSelection((settings.*getter)());
    // A stored value that no item carries (an older version's) shows no item at all.
    if (popUp->selectedTag() != (settings.*getter)())
        popUp->setCurrentIndex(-1);
    // The settings object is the context here and the pop-up is in the next connection, so each
    // lambda is disconnected once either object is gone. If the setter emits `changed`,
    // setSelection() finds the tag already shown and returns, so the two do not loop.
    connect(popUp, &SettingsPopUp::picked, &settings, [&settings, setter](const QString &tag) { (settings.*setter)(tag); });
    connect(&settings, changed, popUp, [popUp, &settings, getter] { popUp->setSelection((settings.*getter)()); });
    return popUp;
}

void SettingsPopUp::setItems(const QList<Item> &items, int separatorBeforeLastN) {
    QStringList titles;
    for (const Item &item : items)
        titles.append(item.title);
    if (titles == m_titles && count() > 0)
        return;
    const QSignalBlocker blocker(this);
    clear();
    // With 5 items and separatorBeforeLastN = 2 this is 3, so the line stands before items[3].
    // From there on menu rows run one ahead of item indexes, which is why the tool tip below is
    // set by count() - 1 and not by i.
    const int separatorAt = separatorBeforeLastN < 1 ? -1 : int(items.size()) - separatorBeforeLastN;
    for (int i = 0; i < items.size(); ++i) {
        if (i == separatorAt)
            insertSeparator(count());
        addItem(items[i].title, items[i].tag);
        setItemData(count() - 1, items[i].title, Qt::ToolTipRole);
    }
    m_titles = titles;
}

void SettingsPopUp::setSelection(const QString &tag) {
    // An invalid QVariant also converts to an empty string; without the isValid() test an empty
    // tag would match a separator.
    if (currentIndex() >= 0 && itemData(currentIndex()).toString() == tag && itemData(currentIndex()).isValid())
        return;
    for (int i = 0; i < count(); ++i) {
        if (itemData(i).isValid() && itemData(i).toString() == tag) {
            const QSignalBlocker blocker(this);
            setCurrentIndex(i);
            return;
        }
    }
}

QString SettingsPopUp::shownText() const {
    QStyleOptionComboBox option;
    initStyleOption(&option);
    return elided(option);
}

QString SettingsPopUp::elided(const QStyleOptionComboBox &option) const {
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    // The style draws the label one pixel in from each side of the field.
    return fontMetrics().elidedText(option.currentText, Qt::ElideMiddle, std::max(0, field.width() - 2));
}

void SettingsPopUp::paintEvent(QPaintEvent *) {
    // As the combo box paints itself, but the label is cut in the middle: a folder's own name
    // is its last part.
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // Replaced just before the label is drawn; shownText() goes through the same elided(), so it
    // returns what is painted here.
    option.currentText = elided(option);
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

QString SettingsPopUp::selectedTag() const { return currentIndex() >= 0 ? itemData(currentIndex()).toString() : QString(); }

QStringList SettingsPopUp::tags() const {
    QStringList result;
    for (int i = 0; i < count(); ++i)
        if (itemData(i).isValid())
            result.append(itemData(i).toString());
    return result;
}

bool SettingsPopUp::pick(const QString &tag) {
    for (int i = 0; i < count(); ++i) {
        if (itemData(i).isValid() && itemData(i).toString() == tag) {
            // setCurrentIndex() alone does not emit activated(), so it is emitted by hand and
            // reaches picked() through the constructor's connection.
            setCurrentIndex(i);
            emit activated(i);
            return true;
        }
    }
    return false;
}

} // namespace tarvio::ui
