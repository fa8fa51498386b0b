#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QLocalServer;
class QLockFile;

namespace tarvio::platform {

// One running copy of the application per data folder.
//
// The copy that claims a folder holds the lock file `instance.lock` in it and listens on a local
// socket named after the folder's path (serverName()). A later launch on the same folder finds
// the lock taken, connects, hands over its arguments and waits until the running copy
// acknowledges them; then it can exit. A lock whose process has gone (the copy crashed or was
// killed) is taken over: the lock file names its process, and a process that no longer runs
// holds nothing.
//
// On the socket a later launch sends its arguments as one compact JSON array of strings and a
// newline (at most 1 MiB); the running copy answers "ok" and a newline once it has them. Anything
// else it closes without an answer.
//
// Main thread: the claiming copy serves the socket from its event loop. Destroying the object
// stops listening and releases the lock.
class SingleInstance {
public:
    enum class Outcome {
        // This process holds the folder: it is the one copy and listens for later launches.
        claimed,
        // The copy that holds the folder acknowledged the arguments: this process may exit.
        handedOff,
        // A copy holds the folder but never acknowledged in time.
        noAnswer,
        // The lock file could not be made at all (a folder that cannot be written): nothing
        // guards the folder, and the caller decides whether to run.
        unguarded,
    };

    // `folder` is the data folder; it is made (readable by the user alone) when missing.
    explicit SingleInstance(QString folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // Takes the folder's lock, or else hands `arguments` to the copy that holds it. A copy that is
    // still starting (its socket not yet there) or already quitting (its lock not yet released)
    // is waited for, trying both again, until `patience` has passed. Blocks; call once.
    [[nodiscard]] Outcome claimOrHandOff(const QStringList &arguments, std::chrono::milliseconds patience);

    // Receives, on the main thread, the arguments of each later launch in the order they came,
    // on a later turn of the event loop than the one that read them. Hand-offs that came before a
    // receiver was set wait for it. An empty function stops delivery (they wait again).
    void setReceiver(std::function<void(const QStringList &arguments)> receiver);

    // True while this process holds the folder.
    [[nodiscard]] bool isClaimed() const;
    [[nodiscard]] QString lockFilePath() const;

    // The name of the local socket of `folder`'s copy: derived from the user and a hash of the
    // folder's absolute path (symbolic links resolved when the folder exists), so that every
    // launch on one folder meets there and copies on other folders never do.
    [[nodiscard]] static QString serverName(const QString &folder);

private:
    bool tryClaim();
    void listen();
    void deliverPending();
    [[nodiscard]] bool tryHandOff(const QStringList &arguments, std::chrono::steady_clock::time_point deadline) const;

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
    std::function<void(const QStringList &)> m_receiver;
    std::vector<QStringList> m_pending;
};

} // namespace tarvio::platform
