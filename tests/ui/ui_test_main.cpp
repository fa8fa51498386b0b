// The main of the window tests: a QApplication (on the offscreen platform unless the caller
// chose one), then GoogleTest.
#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

int main(int argc, char **argv) {
    qputenv("TARVIO_TESTING", "1");
    std::vector<char *> arguments(argv, argv + argc);
    char platformOption[] = "-platform";
    char offscreen[] = "offscreen";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        arguments.push_back(platformOption);
        arguments.push_back(offscreen);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    QApplication app(count, arguments.data());
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
