#include "platform/paths.h"

#include <gtest/gtest.h>

namespace tarvio::platform {
namespace {

TEST(Paths, XdgVariablesWinOnlyWhenAbsolute) {
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    qputenv("HOME", "/tmp/tarvio-home");
    qputenv("XDG_DATA_HOME", "/srv/data/");
    EXPECT_EQ(dataHome(), QStringLiteral("/srv/data"));
    qputenv("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(dataHome(), QStringLiteral("/tmp/tarvio-home/.local/share"));
    qunsetenv("XDG_DATA_HOME");
    qputenv("HOME", savedHome);
    if (savedData.isEmpty())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", savedData);
}

} // namespace
} // namespace tarvio::platform
