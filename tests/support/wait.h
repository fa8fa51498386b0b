#pragma once

#include <chrono>
#include <functional>

namespace tarvio::test {

// Runs the calling thread's Qt events until `predicate` holds or `timeout` has passed; checks
// the predicate once more at the end. True when it held.
bool waitUntil(const std::function<bool()> &predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace tarvio::test
