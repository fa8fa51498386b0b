// The main of the login browser's tests: the browser engine draws through a real X server, so
// every test process runs on a private Xvfb of its own.
#include "support/private_xvfb_main.h"

// The browser engine's own code frees one of its objects through a base of another size when a
// page goes; that is the engine's, not ours, and the address sanitizer must not stop on it.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0"; }

int main(int argc, char **argv) { return tarvio::test::runTestsOnPrivateXvfb(argc, argv); }
