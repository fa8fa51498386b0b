#pragma once
// The body of a test main whose tests need a real X server: the process starts a private Xvfb of
// its own (it ends with the process, also when the process is killed) and runs a QApplication on
// it, then GoogleTest. Listing the tests needs neither. Header-only: only programs that link Qt
// Widgets include it.
#include "support/private_xvfb.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tarvio::test {

// `setUp` runs once the application exists, before the tests.
inline int runTestsOnPrivateXvfb(int argc, char **argv, void (*setUp)() = nullptr) {
    qputenv("TARVIO_TESTING", "1");
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
            ::testing::InitGoogleMock(&argc, argv);
            return RUN_ALL_TESTS();
        }
    }
    if (!startPrivateXvfb())
        return 1;
    std::atexit(stopPrivateXvfb);
    useXvfbForQt();
    int result = 0;
    {
        QApplication app(argc, argv);
        if (setUp)
            setUp();
        ::testing::InitGoogleMock(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    stopPrivateXvfb();
    return result;
}

} // namespace tarvio::test
