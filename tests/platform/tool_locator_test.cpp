/*
 * Builds small folder trees in a temporary directory and checks which path a tool name resolves
 * to. The bundled folder is asked first, then the search folders in order, and a candidate that is
 * a folder or not executable does not end the search. The second test takes the search folders
 * from PATH, so it changes the environment and the current folder of the whole process while it
 * runs.
 */
#include "platform/tool_locator.h"

#include "storage/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarvio::platform {
namespace {

// A failed ASSERT returns from this helper only; the calling test goes on. Parent folders are made
// first because QFile does not create them.
void writeTool(const QString &path, bool executable) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    file.setPermissions(executable ? QFileDevice::ReadOwner | QFileDevice::ExeOwner : QFileDevice::ReadOwner);
}

TEST(ToolLocator, BinFolderFirstThenTheSearchPathOnlyExecutableFiles) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString bin = dir.filePath(QStringLiteral("Bin"));
    const QString first = dir.filePath(QStringLiteral("first"));
    const QString second = dir.filePath(QStringLiteral("second"));
    writeTool(bin + QStringLiteral("/ffmpeg"), true);
    writeTool(first + QStringLiteral("/ffmpeg"), true);
    writeTool(first + QStringLiteral("/aria2c"), false);   // not executable: passed over
    writeTool(second + QStringLiteral("/aria2c"), true);
    QDir().mkpath(first + QStringLiteral("/lsof"));         // a folder of that name: passed over
    writeTool(second + QStringLiteral("/lsof"), true);

    const ToolLocator tools(bin, QStringList{first, second});
    const struct {
        const char *name;
        std::optional<QString> expected;
    } cases[] = {
        {"ffmpeg", bin + QStringLiteral("/ffmpeg")},
        {"aria2c", second + QStringLiteral("/aria2c")},
        {"lsof", second + QStringLiteral("/lsof")},
        {"deno", std::nullopt},
        {"", std::nullopt},
        {"../first/ffmpeg", std::nullopt},  // never a path, only a name
    };
    // Joined to Bin, "../first/ffmpeg" would reach an executable that exists, so its empty result
    // comes from refusing the name, not from a missing file.
    for (const auto &c : cases)
        EXPECT_EQ(tools.find(QString::fromLatin1(c.name)), c.expected) << c.name;
    EXPECT_EQ(tools.findOnSearchPath(QStringLiteral("ffmpeg")), first + QStringLiteral("/ffmpeg"));
    EXPECT_EQ(tools.findBundled(QStringLiteral("aria2c")), std::nullopt);

    // Without a Bin folder only the search path counts.
    EXPECT_EQ(ToolLocator(QString(), QStringList{second}).find(QStringLiteral("aria2c")),
              second + QStringLiteral("/aria2c"));
}

TEST(ToolLocator, EnvironmentPathSkipsRelativeAndEmptyEntries) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString tools = dir.filePath(QStringLiteral("tools"));
    writeTool(tools + QStringLiteral("/tarvio_helper"), true);
    // A tool in the current folder must never be picked up through "", "." or a relative entry.
    writeTool(dir.filePath(QStringLiteral("cwd/deno")), true);
    // The current folder is shared by the whole process and lies inside the temporary directory
    // here, so it is put back at the end.
    const QString saved = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.filePath(QStringLiteral("cwd"))));

    ScopedEnv env;
    // Splits at the colons into "", ".", "cwd", "" and the absolute tools folder; only the last
    // may remain.
    env.set("PATH", QStringLiteral(":.:cwd::") + tools);
    const ToolLocator locator{QString()};
    EXPECT_EQ(locator.searchFolders(), QStringList{tools});
    EXPECT_EQ(locator.find(QStringLiteral("tarvio_helper")), tools + QStringLiteral("/tarvio_helper"));
    EXPECT_EQ(locator.find(QStringLiteral("deno")), std::nullopt);
    QDir::setCurrent(saved);
}

} // namespace
} // namespace tarvio::platform
