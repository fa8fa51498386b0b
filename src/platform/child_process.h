#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include <sys/resource.h>
#include <sys/types.h>

namespace tarvio::platform {

// How a child process ended. `kind` stays None while it runs (or when it never started).
struct ProcessExitStatus {
    enum class Kind { None, Exited, Signaled };
    Kind kind = Kind::None;
    int exitCode = -1;  // when Exited
    int signal = 0;     // when Signaled: the signal that ended it
    [[nodiscard]] bool succeeded() const { return kind == Kind::Exited && exitCode == 0; }
    // One number for reports: the exit code, or the signal for a killed child, or -1 when the
    // child never ended.
    [[nodiscard]] int code() const { return kind == Kind::Exited ? exitCode : kind == Kind::Signaled ? signal : -1; }
    friend bool operator==(const ProcessExitStatus &, const ProcessExitStatus &) = default;
};

// One external program, run from an argument list (never through a shell).
//
// Set up with the setters, then start(). By default stdin reads /dev/null and stdout and stderr
// go to pipes whose bytes are collected (stdoutData(), stderrData()). The pipes are drained only
// while a waitForExit() runs, so whoever starts a child with pipes must also wait for it; the
// line callbacks run on that waiting thread.
//
// Threads: set-up, start() and the destructor belong to the owning thread; one waitForExit() may
// run at a time (a second one waits for the first); interrupt(), terminate(), kill(), isRunning(),
// pid(), exitStatus(), writeStdin() and closeStdin() are safe from any thread, also while a wait
// runs. A callback must not call waitForExit().
//
// The child gets default signal dispositions, an empty signal mask and no descriptors of ours
// other than its stdin, stdout and stderr. The destructor of a child that still runs sends
// SIGTERM, then SIGKILL after a short grace, and reaps it.
//
// No child outlives this process: however the process ends (a return from main, a crash,
// SIGKILL), the kernel sends each child that still runs SIGTERM (or the signal chosen with
// setParentDeathSignal()). That holds whichever thread
// called start(), also one that ends soon after; should the process end while a start is under
// way, the new child ends before it runs the program. What a child starts in its turn is not
// covered. A program meant to outlive us (a desktop opener) is not started this way.
class ChildProcess {
public:
    enum class Channel { Stdout, Stderr };
    enum class FileMode { Truncate, Append };

    // `program` is a path, or a bare name looked up in the PATH the child will get.
    ChildProcess(QString program, QStringList arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // --- Set-up, before start() ---
    void setWorkingDirectory(const QString &directory);
    // Adds or overrides one variable of the inherited environment.
    void setEnvironmentValue(const QString &name, const QString &value);
    void unsetEnvironmentValue(const QString &name);

    void setStdinFromNull();  // the default
    void setStdinFromFile(const QString &path);
    // Stdin is a pipe fed through writeStdin() and ended by closeStdin(); both may also be
    // called before start() (the bytes are queued).
    void setStdinFromPipe();

    // A pipe; with `capture` its bytes are collected for stdoutData()/stderrData(). The default.
    void setOutputToPipe(Channel channel, bool capture = true);
    // A file, created with mode 0600 when missing.
    void setOutputToFile(Channel channel, const QString &path, FileMode mode = FileMode::Truncate);
    void setOutputToNull(Channel channel);
    // Stderr goes wherever stdout goes (2>&1).
    void setStderrToStdout();

    // Sets the child's limit `resource` (RLIMIT_AS, RLIMIT_CPU, ... of setrlimit(2)) to `limit`,
    // soft and hard alike, so that the program cannot raise it again; a lower hard limit of our
    // own is kept instead. It is set in the child before the program is executed, so the program
    // never runs without it; the application's own limits stay as they are. A limit the system
    // refuses fails start().
    void setResourceLimit(int resource, rlim_t limit);
    // The child's umask(2), set before the program runs: every file it creates is masked by it.
    // By default the child inherits ours.
    void setFileModeMask(mode_t mask);
    // The signal the child is sent when this process ends; SIGTERM by default. A program that
    // may sit in a read that one SIGTERM does not break (ffmpeg on a stalled input, once its
    // output is open) is given SIGKILL: it must not outlive us, whatever its input does.
    void setParentDeathSignal(int signal);

    // Called for every line of a piped channel, without its line ending, on the thread that runs
    // waitForExit(). Lines end at "\n", "\r\n" or a lone "\r" (progress output redraws its line
    // with "\r"); a last line without an ending is delivered when the channel closes or the
    // child has exited. A line longer than 1 MiB is delivered in pieces. Bytes are read as UTF-8.
    std::function<void(const QString &line)> onStdoutLine;
    std::function<void(const QString &line)> onStderrLine;

    // Starts the child. Fails (with a text for the log) when the program cannot be found or run,
    // a redirection file cannot be opened, or the child was already started; nothing keeps
    // running then.
    [[nodiscard]] std::expected<void, QString> start();

    // Waits up to `timeout` for the child to end, draining its pipes meanwhile. True once it has
    // ended (and been reaped); false on timeout or when it was never started.
    bool waitForExit(std::chrono::milliseconds timeout);
    // Waits without limit. Returns the status (kind None when it was never started).
    ProcessExitStatus waitForExit();

    // Send SIGINT, SIGTERM or SIGKILL. False when the child is not running.
    bool interrupt();
    bool terminate();
    bool kill();

    // Queues bytes for a piped stdin; false when stdin is not a pipe or was closed.
    bool writeStdin(QByteArrayView data);
    // Closes a piped stdin once everything queued has been written.
    void closeStdin();

    [[nodiscard]] bool isRunning() const;
    // -1 before a successful start().
    [[nodiscard]] pid_t pid() const;
    [[nodiscard]] ProcessExitStatus exitStatus() const;
    // What was collected so far from captured pipes.
    [[nodiscard]] QByteArray stdoutData() const;
    [[nodiscard]] QByteArray stderrData() const;

    [[nodiscard]] const QString &program() const { return m_program; }
    [[nodiscard]] const QStringList &arguments() const { return m_arguments; }

private:
    struct State;

    bool sendSignal(int signal);

    const QString m_program;
    const QStringList m_arguments;
    std::unique_ptr<State> m_state;
};

} // namespace tarvio::platform
