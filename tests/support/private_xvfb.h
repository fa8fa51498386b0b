#pragma once

namespace tarvio::test {

// A private X server for tests that need a real window system: startPrivateXvfb() starts Xvfb on
// a display number it picks itself (-displayfd), 1600x1200x24, and points DISPLAY at it; it waits
// at most 30 s for the server to answer and gives false, with the reason on stderr, when it does
// not come up. The server ends with the calling process, also when that process is killed;
// stopPrivateXvfb() ends it earlier (and does nothing when none runs). One per process.
[[nodiscard]] bool startPrivateXvfb();
void stopPrivateXvfb();

// The environment of a Qt program on that server with no desktop around it: the xcb platform,
// a message bus that is not there (so that the accessibility bridge does not wait for one), the
// browser engine in software and, for root, without its sandbox.
void useXvfbForQt();

} // namespace tarvio::test
