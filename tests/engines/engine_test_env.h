#pragma once

#include "platform/settings_store.h"
#include "storage/cookie_manager.h"
#include "storage/database_manager.h"
#include "storage/scoped_env.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace tarvio::test {

// Private folders for one test: the data and cache homes (so the shared cookie store lives in
// them), an in-memory settings store (no proxy) and a fresh task store file.
class EngineTestEnv {
public:
    EngineTestEnv() {
        EXPECT_TRUE(m_dir.isValid());
        m_env.set("XDG_DATA_HOME", m_dir.filePath(QStringLiteral("data")));
        m_env.set("XDG_CACHE_HOME", m_dir.filePath(QStringLiteral("cache")));
        CookieManager::resetSharedForTesting();
        platform::SettingsStore::setShared(platform::makeMemorySettingsStore());
        m_store = std::make_shared<DatabaseManager>(m_dir.filePath(QStringLiteral("downloads.db")));
        DatabaseManager::setSharedForTesting(m_store);
    }
    ~EngineTestEnv() {
        DatabaseManager::setSharedForTesting(nullptr);
        CookieManager::resetSharedForTesting();
    }

    [[nodiscard]] QString path(const QString &name) const { return m_dir.filePath(name); }
    [[nodiscard]] DatabaseManager &store() { return *m_store; }
    // A new task row; its id.
    qint64 newTask() {
        DownloadTaskInsert values;
        values.url = QStringLiteral("http://127.0.0.1/");
        values.fileName = QStringLiteral("file.bin");
        auto id = m_store->insertTask(values);
        EXPECT_TRUE(id.has_value());
        return id.value_or(0);
    }

private:
    QTemporaryDir m_dir;
    ScopedEnv m_env;
    std::shared_ptr<DatabaseManager> m_store;
};

} // namespace tarvio::test
