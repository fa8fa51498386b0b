// Two libraries the tests run on are not built with ThreadSanitizer, so accesses inside them
// cannot be paired with their synchronisation: Debian's prebuilt cpp-httplib (the local test
// server's worker threads), and Qt's queued invocation, through which callbacks reach the main
// thread (its event queue lives in the Qt library). Races whose stack goes through either are
// left out of the reports; everything else stays checked.
extern "C" const char *__tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n"
           "race:QtPrivate::QFunctorSlotObject\n"
           "race:QMetaObject::invokeMethod\n";
}
