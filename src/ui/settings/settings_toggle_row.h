#pragma once

#include <QWidget>

class QLabel;

namespace tarvio {
class DownloadSettings;
}

namespace tarvio::ui {

class ToggleSwitch;

// A settings row with a title, an explanatory subtitle and a switch at the right edge, padded
// by 16 sideways and 12 vertically. Texts come already localised. Disabling the row disables
// the switch with it; the switch still shows its value.
class SettingsToggleRow final : public QWidget {
    Q_OBJECT

public:
    SettingsToggleRow(const QString &title, const QString &subtitle, QWidget *parent = nullptr);

    // A row whose switch mirrors a flag of the settings both ways: flipping it calls `setter`,
    // and `changed` (the flag's change signal) moves the switch.
    static SettingsToggleRow *bound(const QString &title, const QString &subtitle, DownloadSettings &settings,
                                    bool (DownloadSettings::*getter)() const, void (DownloadSettings::*setter)(bool),
                                    void (DownloadSettings::*changed)(), QWidget *parent = nullptr);

    [[nodiscard]] bool isOn() const;
    // Moves the switch without emitting toggled().
    void setOn(bool on);
    void setSubtitle(const QString &subtitle);
    [[nodiscard]] ToggleSwitch *toggle() const { return m_switch; }
    [[nodiscard]] QLabel *titleLabel() const { return m_title; }
    [[nodiscard]] QLabel *subtitleLabel() const { return m_subtitle; }

signals:
    // The user flipped the switch.
    void toggled(bool on);

private:
    QLabel *m_title;
    QLabel *m_subtitle;
    ToggleSwitch *m_switch;
};

} // namespace tarvio::ui
