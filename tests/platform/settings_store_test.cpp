#include "platform/settings_store.h"

#include "platform/log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace tarvio::platform {
namespace {

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class JsonFileSettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    // In a folder that does not exist yet: the store creates it on the first write.
    QString settingsPath() const { return m_dir.filePath(QStringLiteral("config/Tarvio/settings.json")); }

    QTemporaryDir m_dir;
};

TEST_F(JsonFileSettingsStoreTest, ValuesKeepTheirTypesThroughAReopen) {
    const QJsonObject nested{{QStringLiteral("kind"), QStringLiteral("generic")},
                             {QStringLiteral("values"), QJsonArray{1, 2.5, true}}};
    const QJsonArray list{QStringLiteral("mp4"), QStringLiteral("webm")};
    {
        auto store = makeJsonFileSettingsStore(settingsPath());
        EXPECT_TRUE(store->keys().isEmpty());
        store->setValue(QStringLiteral("enableAutoRetry"), true);
        store->setValue(QStringLiteral("maxConcurrent"), 3);
        store->setValue(QStringLiteral("bigInteger"), qint64(1) << 42);
        store->setValue(QStringLiteral("speedLimit"), 1.5);
        store->setValue(QStringLiteral("downloadPath"), QStringLiteral("/home/ü/下载 folder"));
        store->setValue(QStringLiteral("formats"), list);
        store->setValue(QStringLiteral("context"), nested);
        store->setValue(QStringLiteral("gone"), QStringLiteral("soon"));
        store->remove(QStringLiteral("gone"));
    }
    ASSERT_TRUE(QFileInfo::exists(settingsPath()));
    EXPECT_EQ(QFileInfo(settingsPath()).permissions() & 0x0777, QFileDevice::ReadUser | QFileDevice::WriteUser);

    auto store = makeJsonFileSettingsStore(settingsPath());
    EXPECT_FALSE(store->contains(QStringLiteral("gone")));
    EXPECT_EQ(store->keys().size(), 7);
    EXPECT_TRUE(store->value(QStringLiteral("enableAutoRetry"))->isBool());
    EXPECT_TRUE(store->boolValue(QStringLiteral("enableAutoRetry")));
    EXPECT_EQ(store->intValue(QStringLiteral("maxConcurrent")), 3);
    EXPECT_EQ(store->intValue(QStringLiteral("bigInteger")), qint64(1) << 42);
    EXPECT_EQ(store->doubleValue(QStringLiteral("speedLimit")), 1.5);
    EXPECT_EQ(store->intValue(QStringLiteral("speedLimit"), -1), -1);  // not an integer
    EXPECT_EQ(store->stringValue(QStringLiteral("downloadPath")), QStringLiteral("/home/ü/下载 folder"));
    EXPECT_EQ(store->boolValue(QStringLiteral("downloadPath"), true), true);  // a text is no Boolean
    EXPECT_EQ(store->value(QStringLiteral("formats")), QJsonValue(list));
    EXPECT_EQ(store->stringList(QStringLiteral("formats")), (QStringList{QStringLiteral("mp4"), QStringLiteral("webm")}));
    EXPECT_EQ(store->value(QStringLiteral("context")), QJsonValue(nested));
}

TEST_F(JsonFileSettingsStoreTest, ABrokenFileStartsEmptyAndStaysUntilTheFirstWrite) {
    const QByteArray contents[] = {"{\"enableAutoRetry\": tru", "[1, 2, 3]", "\"just text\"", "", "\xff\xfe\x00garbage"};
    for (const QByteArray &content : contents) {
        SCOPED_TRACE(content.toStdString());
        const QString path = m_dir.filePath(QStringLiteral("broken.json"));
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(content);
        }
        auto store = makeJsonFileSettingsStore(path);
        EXPECT_TRUE(store->keys().isEmpty());
        EXPECT_EQ(readFile(path), content);  // reading alone destroys nothing

        store->setValue(QStringLiteral("interfaceLanguage"), QStringLiteral("en"));
        const QJsonDocument written = QJsonDocument::fromJson(readFile(path));
        ASSERT_TRUE(written.isObject());
        EXPECT_EQ(written.object(), (QJsonObject{{QStringLiteral("interfaceLanguage"), QStringLiteral("en")}}));
    }
}

TEST_F(JsonFileSettingsStoreTest, AFolderInTheWayLeavesTheValuesInMemory) {
    const QString path = m_dir.filePath(QStringLiteral("taken"));
    ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/child")));
    std::vector<QString> lines;
    std::mutex linesMutex;
    setLogSinkForTesting([&](const QString &line) {
        std::lock_guard lock(linesMutex);
        lines.push_back(line);
    });
    auto store = makeJsonFileSettingsStore(path);
    store->setValue(QStringLiteral("a"), 1);
    setLogSinkForTesting({});
    EXPECT_EQ(store->intValue(QStringLiteral("a")), 1);
    EXPECT_TRUE(QFileInfo(path).isDir());
    EXPECT_FALSE(lines.empty());
}

TEST_F(JsonFileSettingsStoreTest, ConcurrentWritersLoseNothing) {
    constexpr int kThreads = 8;
    constexpr int kKeysEach = 40;
    {
        auto store = makeJsonFileSettingsStore(settingsPath());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&store, t] {
                for (int k = 0; k < kKeysEach; ++k) {
                    const QString key = QStringLiteral("t%1.k%2").arg(t).arg(k);
                    store->setValue(key, t * 1000 + k);
                    (void)store->value(key);
                    (void)store->keys();
                }
            });
        }
        for (auto &thread : threads)
            thread.join();
    }
    auto reopened = makeJsonFileSettingsStore(settingsPath());
    EXPECT_EQ(reopened->keys().size(), kThreads * kKeysEach);
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeysEach; ++k)
            EXPECT_EQ(reopened->intValue(QStringLiteral("t%1.k%2").arg(t).arg(k), -1), t * 1000 + k);
    }
}

TEST(SettingsStore, DefaultFileLivesInTheConfigFolder) {
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/tmp/tarvio-config-test");
    EXPECT_EQ(defaultSettingsFilePath(), QStringLiteral("/tmp/tarvio-config-test/Tarvio/settings.json"));
    if (saved.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", saved);
}

} // namespace
} // namespace tarvio::platform
