// The main of the login browser's tests: the browser engine draws through a real X server, so
// every test process starts a private Xvfb of its own (it ends with the process, also when the
// process is killed) and runs a QApplication on it, then GoogleTest. Listing the tests needs
// neither.
#include "support/private_xvfb.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

bool onlyListing(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return true;
    }
    return false;
}

} // namespace

// The browser engine's own code frees one of its objects through a base of another size when a
// page goes; that is the engine's, not ours, and the address sanitizer must not stop on it.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0"; }

int main(int argc, char **argv) {
    qputenv("TARVIO_TESTING", "1");
    if (onlyListing(argc, argv)) {
        ::testing::InitGoogleMock(&argc, argv);
        return RUN_ALL_TESTS();
    }
    if (!tarvio::test::startPrivateXvfb())
        return 1;
    std::atexit(tarvio::test::stopPrivateXvfb);
    tarvio::test::useXvfbForQt();
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleMock(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    tarvio::test::stopPrivateXvfb();
    return result;
}
