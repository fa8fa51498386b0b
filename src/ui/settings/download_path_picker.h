#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace tarvio {
class DownloadManager;
}

namespace tarvio::ui {

class SettingsPopUp;

// The download-folder row of the General pane: the label, then a 200 x 24 pop-up listing the
// manager's recent folders (most recent first, full paths) and, after a separator, the item
// that opens a folder chooser. Picking a folder assigns the manager's downloadPath, which
// stores it and moves it to the front of the recent folders; the picker never edits that list.
// The pop-up always shows the manager's current folder. Main thread only.
class DownloadPathPicker final : public QWidget {
    Q_OBJECT

public:
    // The tag of the choose-folder item.
    static constexpr const char *kChooseFolderTag = "__choose_folder__";
    // Runs the folder chooser, opened in `startFolder`; the chosen folder, or nothing when the
    // user cancelled.
    using FolderChooser = std::function<std::optional<QString>(QWidget *parent, const QString &startFolder)>;

    explicit DownloadPathPicker(DownloadManager &manager, QWidget *parent = nullptr);

    // Replaces the platform folder dialog (tests).
    void setFolderChooser(FolderChooser chooser) { m_chooser = std::move(chooser); }
    // Where the chooser opens for the download folder `downloadPath`.
    [[nodiscard]] static QString startFolder(const QString &downloadPath);
    // Runs the chooser and, when it gives a folder, assigns it as the download folder.
    void openFolderPanel();
    [[nodiscard]] SettingsPopUp *popUp() const { return m_popUp; }

private:
    void refresh();

    DownloadManager &m_manager;
    SettingsPopUp *m_popUp;
    FolderChooser m_chooser;
};

} // namespace tarvio::ui
