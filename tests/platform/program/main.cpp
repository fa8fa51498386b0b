// Starts children the way the application does and waits to be killed, for the tests that look
// at what is left of them afterwards:
//
//   tarvio_children_program
//
// Starts two "sleep 600": one from the main thread and one from a thread that has ended by the
// time it prints "children <pid> <pid>". Then it waits, never ending them itself.
#include "platform/child_process.h"

#include <QStringList>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main() {
    using tarvio::platform::ChildProcess;
    const auto sleeper = [] {
        auto *child = new ChildProcess(QStringLiteral("sleep"), {QStringLiteral("600")});
        child->setOutputToNull(ChildProcess::Channel::Stdout);
        child->setOutputToNull(ChildProcess::Channel::Stderr);
        if (!child->start())
            std::exit(1);
        return child->pid();
    };
    const pid_t fromMain = sleeper();
    pid_t fromEndedThread = -1;
    std::thread([&] { fromEndedThread = sleeper(); }).join();
    std::printf("children %d %d\n", int(fromMain), int(fromEndedThread));
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(60));
}
