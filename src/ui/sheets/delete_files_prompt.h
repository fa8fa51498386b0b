#pragma once

#include "manager/download_manager.h"
#include "manager/records/pending_removal_action.h"

#include <QWidget>

class QLabel;
class QPushButton;

namespace tarvio::ui {

class ToggleSwitch;

// Asks whether a removal takes the downloaded files with it: cancel (nothing removed), task
// only, or task and files; the switch, the one the settings use, changes the setting that skips
// this prompt from then on. Words the question the task operations ask.
class DeleteFilesPrompt final : public QWidget {
    Q_OBJECT

public:
    explicit DeleteFilesPrompt(DownloadManager &manager, QWidget *parent = nullptr);

    // The prompt's title and message for `question`.
    struct Texts {
        QString title;
        QString message;
    };
    [[nodiscard]] static Texts textsOf(const DeleteFilesQuestion &question);

    [[nodiscard]] QSize sizeHint() const override;

    [[nodiscard]] QLabel *titleLabel() const { return m_title; }
    [[nodiscard]] QLabel *messageLabel() const { return m_message; }
    [[nodiscard]] ToggleSwitch *deleteFilesSwitch() const { return m_switch; }
    [[nodiscard]] QPushButton *cancelButton() const { return m_cancel; }
    [[nodiscard]] QPushButton *taskOnlyButton() const { return m_taskOnly; }
    [[nodiscard]] QPushButton *taskAndFilesButton() const { return m_taskAndFiles; }

private:
    void refresh();

    DownloadManager &m_manager;
    QLabel *m_title;
    QLabel *m_message;
    ToggleSwitch *m_switch;
    QPushButton *m_cancel;
    QPushButton *m_taskOnly;
    QPushButton *m_taskAndFiles;
};

} // namespace tarvio::ui
