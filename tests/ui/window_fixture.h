#pragma once

#include "manager/download_manager.h"
#include "support/test_services.h"
#include "support/wait.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace tarvio::ui::test {

// A manager on temporary services (nothing loaded, no notifications) and helpers that put
// tasks into its list the way the launch load does.
class WindowTest : public ::testing::Test {
protected:
    WindowTest() {
        // A window looks at the clipboard when it becomes active: nothing an earlier test
        // copied may be picked up.
        QGuiApplication::clipboard()->clear();
        DownloadManager::Options options;
        options.loadPersistedState = false;
        options.prepareNotifications = false;
        m_manager = std::make_unique<DownloadManager>(m_services.services(), options);
    }

    DownloadManager &manager() { return *m_manager; }

    // A task at the top of the list.
    DownloadItem addTask(const QString &fileName, DownloadState state, double progress = 0.0) {
        DownloadItem item;
        item.fileName = fileName;
        item.url = QStringLiteral("https://media.example/watch/") + fileName;
        item.fileSize = QStringLiteral("12.0 MB");
        item.state = state;
        item.progress = progress;
        m_manager->itemsModel()->insertAtTop(item);
        return item;
    }

    tarvio::test::TestServices m_services;
    std::unique_ptr<DownloadManager> m_manager;
};

// An address on this machine that nothing listens on: whatever the intake does with it stays
// here.
inline QString localUrl(const QString &path) { return QStringLiteral("http://127.0.0.1:9/") + path; }

} // namespace tarvio::ui::test
