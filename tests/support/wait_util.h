#pragma once

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>

namespace tarvio::test {

// Pumps the Qt event loop of the calling thread until `predicate` holds or `timeout` passes.
// Returns the predicate's last answer. Header-only, so that it may sit beside other wait helpers.
inline bool waitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
}

} // namespace tarvio::test
