#pragma once

#include <QComboBox>
#include <QList>
#include <QString>

class QStyleOptionComboBox;

namespace tarvio {
class DownloadSettings;
}

namespace tarvio::ui {

// The choice control of the settings panes: a pop-up of (title, tag) items at a fixed size
// (the caller's, not the titles'), optionally with a separator before the last N items. The
// menu is rebuilt only when the titles change. The shown item follows setSelection(); a tag
// that no item carries leaves the pop-up as it is. A pick by the user emits picked() once. A
// title too long for the pop-up is cut in the middle, in the pop-up and in its menu, so the
// end of a folder path (the folder's own name) stays in view.
class SettingsPopUp final : public QComboBox {
    Q_OBJECT

public:
    struct Item {
        QString title;
        QString tag;
        friend bool operator==(const Item &, const Item &) = default;
    };

    SettingsPopUp(QSize size, QWidget *parent = nullptr);

    // A 200 x 24 pop-up over `items` that mirrors a text setting both ways.
    static SettingsPopUp *bound(const QList<Item> &items, DownloadSettings &settings,
                                QString (DownloadSettings::*getter)() const,
                                void (DownloadSettings::*setter)(const QString &), void (DownloadSettings::*changed)(),
                                QWidget *parent = nullptr);

    void setItems(const QList<Item> &items, int separatorBeforeLastN = 0);
    // Shows the first item carrying `tag`; nothing changes when none does.
    void setSelection(const QString &tag);
    // The tag of the item shown, "" when none is.
    [[nodiscard]] QString selectedTag() const;
    [[nodiscard]] QStringList titles() const { return m_titles; }
    // The title as the closed pop-up shows it (cut in the middle when too long).
    [[nodiscard]] QString shownText() const;
    // The tags in menu order (separators left out).
    [[nodiscard]] QStringList tags() const;
    // Picks the item of `tag` as a user would (for tests and keyboard use); false when no item
    // carries it.
    bool pick(const QString &tag);

signals:
    void picked(const QString &tag);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    [[nodiscard]] QString elided(const QStyleOptionComboBox &option) const;

    QStringList m_titles;
};

} // namespace tarvio::ui
