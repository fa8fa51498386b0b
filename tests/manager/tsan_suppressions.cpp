// The local test server runs on Debian's prebuilt cpp-httplib, which is not built with
// ThreadSanitizer: accesses inside it between its own worker threads cannot be paired with
// their synchronisation. Races inside that library only are left out of the reports; every
// frame of our own code stays checked.
extern "C" const char *__tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}
