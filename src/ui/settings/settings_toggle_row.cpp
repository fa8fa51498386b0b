/*
 * Lays out a title and subtitle beside a switch and passes on the switch's clicks as toggled().
 * bound() ties the row to one flag: a click goes to the setter, and the change signal reads the
 * flag again and moves the switch through setOn(), which stays silent so that the update is not
 * taken for another click.
 */
#include "ui/settings/settings_toggle_row.h"

#include "manager/download_manager.h"
#include "ui/widgets/toggle_switch.h"
#include "ui/widgets/ui_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tarvio::ui {

SettingsToggleRow::SettingsToggleRow(const QString &title, const QString &subtitle, QWidget *parent) : QWidget(parent) {
    auto *line = new QHBoxLayout(this);
    line->setContentsMargins(16, 12, 16, 12);
    line->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title = UiStyle::label(title, UiStyle::font(13, QFont::Medium), UiStyle::label(), this);
    m_subtitle = UiStyle::label(subtitle, UiStyle::font(12), UiStyle::secondaryLabel(), this);
    m_subtitle->setWordWrap(true);
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    // The stretch gives the texts all spare width, which keeps the switch at the right edge.
    line->addLayout(texts, 1);
    m_switch = new ToggleSwitch(this);
    m_switch->setAccessibleName(title);
    line->addWidget(m_switch, 0, Qt::AlignVCenter);
    connect(m_switch, &ToggleSwitch::clicked, this, [this](bool checked) { emit toggled(checked); });
}

SettingsToggleRow *SettingsToggleRow::bound(const QString &title, const QString &subtitle, DownloadSettings &settings,
                                            bool (DownloadSettings::*getter)() const,
                                            void (DownloadSettings::*setter)(bool), void (DownloadSettings::*changed)(),
                                            QWidget *parent) {
    auto *row = new SettingsToggleRow(title, subtitle, parent);
    row->setOn((settings.*getter)());
    // The settings object is the context, so the setter is not called once it is destroyed; the
    // next connection ends with the row in the same way.
    connect(row, &SettingsToggleRow::toggled, &settings, [&settings, setter](bool on) { (settings.*setter)(on); });
    connect(&settings, changed, row, [row, &settings, getter] { row->setOn((settings.*getter)()); });
    return row;
}

bool SettingsToggleRow::isOn() const { return m_switch->isChecked(); }

void SettingsToggleRow::setOn(bool on) {
    // Anything connected to the switch's own signals hears nothing of this change either.
    const QSignalBlocker blocker(m_switch);
    m_switch->setChecked(on);
    // Asks for the repaint directly, since nothing connected to the switch can do so while its
    // signals are blocked.
    m_switch->update();
}

void SettingsToggleRow::setSubtitle(const QString &subtitle) { m_subtitle->setText(subtitle); }

} // namespace tarvio::ui
