#pragma once

#include "manager/download_manager.h"

#include <QWidget>

class QLineEdit;

namespace tarvio::ui {

class ActionButton;

// The strip across the top of the task list: the URL field (Return or the add button hands its
// text to the manager as typed, with the source "manual", and empties it), and the search,
// settings, start all, pause all and remove all buttons. Keeps only the text being typed.
class MainToolbar final : public QWidget {
    Q_OBJECT

public:
    explicit MainToolbar(DownloadManager &manager, QWidget *parent = nullptr);

    [[nodiscard]] QLineEdit *urlField() const { return m_urlField; }
    [[nodiscard]] ActionButton *addButton() const { return m_add; }
    [[nodiscard]] ActionButton *searchButton() const { return m_search; }
    [[nodiscard]] ActionButton *settingsButton() const { return m_settings; }
    [[nodiscard]] ActionButton *startAllButton() const { return m_startAll; }
    [[nodiscard]] ActionButton *pauseAllButton() const { return m_pauseAll; }
    [[nodiscard]] ActionButton *removeAllButton() const { return m_removeAll; }

    // Hands a non-empty field to the manager and empties the field.
    void addFromUrl();
    // Hands non-empty `text` to the manager as if it had been typed into the field and Return
    // pressed; what the user is typing in the field stays.
    void addAsTyped(const QString &text);

signals:
    // The search button: the screen opens the search panel.
    void searchRequested();
    // The settings button: the application opens (or brings forward) the settings window.
    void openSettingsRequested();

private:
    void updateSearchTint();

    DownloadManager &m_manager;
    QLineEdit *m_urlField;
    ActionButton *m_add;
    ActionButton *m_search;
    ActionButton *m_settings;
    ActionButton *m_startAll;
    ActionButton *m_pauseAll;
    ActionButton *m_removeAll;
};

} // namespace tarvio::ui
