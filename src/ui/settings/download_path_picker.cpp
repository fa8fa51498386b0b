/*
 * Shows the recent download folders in a pop-up and turns a pick into a new download path. The
 * settings are the only source of truth: a pick or a chosen folder is written there, and refresh()
 * then rebuilds the list, selection and tooltip from what the settings hold. The same refresh
 * follows their change signals, so changes made elsewhere appear too.
 */
#include "ui/settings/download_path_picker.h"

#include "manager/download_manager.h"
#include "storage/localization.h"
#include "ui/settings/settings_pop_up.h"
#include "ui/widgets/ui_style.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>

namespace tarvio::ui {

DownloadPathPicker::DownloadPathPicker(DownloadManager &manager, QWidget *parent)
    : QWidget(parent), m_manager(manager), m_popUp(new SettingsPopUp(QSize(200, 24), this)) {
    auto *line = new QHBoxLayout(this);
    line->setContentsMargins(16, 16, 16, 16);
    line->setSpacing(12);
    line->addWidget(UiStyle::label(L(QStringLiteral("general.downloadPath")), UiStyle::font(13, QFont::Medium), UiStyle::label(), this));
    line->addStretch();
    line->addWidget(m_popUp);
    m_popUp->setAccessibleName(L(QStringLiteral("general.downloadPath")));

    // An empty result from the dialog means it was cancelled. It becomes nullopt here, so an empty
    // path is never assigned as the download folder.
    m_chooser = [](QWidget *parent, const QString &startFolder) -> std::optional<QString> {
        const QString folder = QFileDialog::getExistingDirectory(parent, QString(), startFolder);
        return folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
    };
    connect(m_popUp, &SettingsPopUp::picked, this, [this](const QString &tag) {
        if (tag == QLatin1String(kChooseFolderTag))
            openFolderPanel();
        else
            m_manager.settings().setDownloadPath(tag);
        // A cancelled chooser changes nothing: show the current folder again.
        refresh();
    });
    // Picking a folder can trigger refresh() several times, through these signals and directly;
    // each run reads everything afresh, so repeats do no harm.
    connect(&manager.settings(), &DownloadSettings::downloadPathChanged, this, &DownloadPathPicker::refresh);
    connect(&manager.settings(), &DownloadSettings::recentDownloadPathsChanged, this, &DownloadPathPicker::refresh);
    refresh();
}

// The chooser must hold a function, as calling an empty std::function throws. Passing window()
// ties the dialog to the whole settings window instead of this row.
void DownloadPathPicker::openFolderPanel() {
    if (const auto folder = m_chooser(window(), startFolder(m_manager.settings().downloadPath())))
        m_manager.settings().setDownloadPath(*folder);
}

QString DownloadPathPicker::startFolder(const QString &downloadPath) {
    // The download folder itself, or, when it is gone (or not made yet), the nearest folder above
    // it that exists; the home folder when none does.
    if (!QDir::isAbsolutePath(downloadPath))
        return QDir::homePath();
    QString folder = QDir::cleanPath(downloadPath);
    // With only /home/ann present, /home/ann/Videos/new steps to /home/ann/Videos and then stops
    // at /home/ann.
    while (!QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).path();
        // A root is its own parent, so this ends the loop when even the root is missing, such as
        // an unplugged drive.
        if (parent == folder)
            return QDir::homePath();
        folder = parent;
    }
    return folder;
}

void DownloadPathPicker::refresh() {
    QList<SettingsPopUp::Item> items;
    for (const QString &path : m_manager.settings().recentDownloadPaths())
        items.append({path, path});
    items.append({L(QStringLiteral("general.chooseFolder")), QString::fromLatin1(kChooseFolderTag)});
    m_popUp->setItems(items, 1);
    // Set after the items, so the selection refers to the new list and not the one just replaced.
    m_popUp->setSelection(m_manager.settings().downloadPath());
    m_popUp->setToolTip(m_manager.settings().downloadPath());
}

} // namespace tarvio::ui
