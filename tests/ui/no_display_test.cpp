// The application started without a display says so in one line and exits with status 1,
// before it touches anything of the user's.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

// Starts the program found beside the test binary as a child process without a display, and checks
// its exit status and both output streams.
TEST(NoDisplayTest, SaysSoInOneLineAndFails) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM goes too: a value inherited from the test run, such as offscreen, would let
    // the program start without a display.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QString::fromLatin1(name));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvio"), {});
    ASSERT_TRUE(program.waitForStarted(30'000)) << program.errorString().toStdString();
    if (!program.waitForFinished(60'000)) {
        program.kill();
        program.waitForFinished();
        FAIL() << "the application did not end";
    }
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    // Trimming removes the final line break, so a newline still found inside means a second line.
    const QString errors = QString::fromUtf8(program.readAllStandardError()).trimmed();
    EXPECT_FALSE(errors.isEmpty());
    EXPECT_FALSE(errors.contains(QLatin1Char('\n'))) << errors.toStdString();
    EXPECT_TRUE(errors.contains(QStringLiteral("display"))) << errors.toStdString();
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
}

} // namespace
