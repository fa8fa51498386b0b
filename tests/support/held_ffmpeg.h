#pragma once

#include <QList>
#include <QString>
#include <QTemporaryDir>

namespace tarvio::test {

// A stand-in ffmpeg, written into a Bin folder, that a test can make hold one step of
// post-processing as long as it likes: a call whose arguments contain the text given to
// holdOn() records its process id (held()) and waits (at most ten minutes) until it is
// interrupted or terminated; it then records its id again (stopped()) and exits with 255, or,
// after finishWhenStopped(), copies its input over its output and exits 0, like an ffmpeg that
// had just finished its work as it was stopped. Every other call runs the real ffmpeg. Every
// call is noted with its arguments (callsWith()).
class HeldFFmpeg {
public:
    explicit HeldFFmpeg(const QString &binFolder);

    // Calls whose arguments contain `text` hold from now on; an empty text holds none.
    void holdOn(const QString &text);
    void finishWhenStopped(bool finish);

    // The process ids of the calls that held, and of those that were stopped, in order.
    [[nodiscard]] QList<qint64> held() const;
    [[nodiscard]] QList<qint64> stopped() const;
    // How many calls so far had arguments containing `text`.
    [[nodiscard]] int callsWith(const QString &text) const;

    // No process with the id exists any more (ended and reaped).
    [[nodiscard]] static bool isGone(qint64 pid);

private:
    [[nodiscard]] QList<qint64> ids(const QString &name) const;

    QTemporaryDir m_dir;
};

} // namespace tarvio::test
