// Debian's prebuilt cpp-httplib (the local test server's worker threads) is not built with
// ThreadSanitizer, so accesses inside it cannot be paired with their synchronisation. Races
// whose stack goes through it are left out of the reports; everything else stays checked.
extern "C" const char *__tsan_default_suppressions() {
    return "race:libcpp-httplib.so\n";
}
