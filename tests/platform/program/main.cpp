// Starts children the way the application does and waits to be killed, for the tests that look
// at what is left of them afterwards:
//
//   tarvio_children_program [stubborn]
//   tarvio_children_program instance FOLDER
//
// Starts two "sleep 600": one from the main thread and one from a thread that has ended by the
// time it prints "children <pid> <pid>". Then it waits, never ending them itself. With
// "stubborn" it starts instead one "sleep 600" that ignores SIGTERM, with SIGKILL as its
// parent-death signal, and prints "stubborn <pid>".
//
// With "instance FOLDER" it claims FOLDER as the one copy of the application, prints "claimed"
// and then "got" and the arguments (a JSON array) of every later launch that hands over to it,
// until it is killed. It prints "not claimed" and exits 1 when the folder is held elsewhere.
#include "platform/child_process.h"
#include "platform/single_instance.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

int holdInstance(int argc, char *argv[]) {
    using tarvio::platform::SingleInstance;
    QCoreApplication app(argc, argv);
    SingleInstance instance(QString::fromLocal8Bit(argv[2]));
    if (instance.claimOrHandOff({}, std::chrono::seconds(0)) != SingleInstance::Outcome::claimed) {
        std::puts("not claimed");
        return 1;
    }
    instance.setReceiver([](const QStringList &arguments) {
        std::printf("got %s\n", QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
    });
    std::puts("claimed");
    std::fflush(stdout);
    return app.exec();
}

} // namespace

int main(int argc, char *argv[]) {
    using tarvio::platform::ChildProcess;
    if (argc == 3 && std::strcmp(argv[1], "instance") == 0)
        return holdInstance(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "stubborn") == 0) {
        // An ignored signal stays ignored across exec.
        auto *child =
            new ChildProcess(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("trap '' TERM; exec sleep 600")});
        child->setOutputToNull(ChildProcess::Channel::Stdout);
        child->setOutputToNull(ChildProcess::Channel::Stderr);
        child->setParentDeathSignal(SIGKILL);
        if (!child->start())
            return 1;
        std::printf("stubborn %d\n", int(child->pid()));
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(60));
    }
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
