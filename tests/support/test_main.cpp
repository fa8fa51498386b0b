// The main of every test executable: a QCoreApplication on the main thread (so that
// dispatchMain and Qt objects work), then GoogleTest.
#include <QCoreApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    qputenv("TARVIO_TESTING", "1");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
