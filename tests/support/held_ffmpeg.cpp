/*
 * Writes a shell script named ffmpeg into a folder and exchanges plain files with it in a
 * temporary folder. The test writes "hold"; the script appends to "calls", "held" and "stopped",
 * which the queries read afresh each time.
 */
#include "support/held_ffmpeg.h"

#include "support/files.h"

#include <QFile>

#include <cerrno>

#include <signal.h>

namespace tarvio::test {

HeldFFmpeg::HeldFFmpeg(const QString &binFolder) {
    // The trap is set before the id goes into "held", so a test that has seen the id can signal
    // the process at once. The sleep runs in the background because a shell runs a trap only after
    // a foreground command ends, while wait is interrupted.
    const QString script = QString::fromUtf8(R"sh(#!/bin/sh
dir='%1'
printf '%s\n' "$*" >> "$dir/calls"
if [ -s "$dir/hold" ]; then
  case "$*" in
    *"$(cat "$dir/hold")"*)
      child=""
      trap 'if [ -n "$child" ]; then kill $child 2>/dev/null; fi
            echo $$ >> "$dir/stopped"
            exit 255' INT TERM
      echo $$ >> "$dir/held"
      sleep 600 &
      child=$!
      wait $child
      exit 0 ;;
  esac
fi
exec /usr/bin/ffmpeg "$@"
)sh")
                               .arg(m_dir.path());
    const QString path = binFolder + QStringLiteral("/ffmpeg");
    writeFile(path, script.toUtf8());
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ExeGroup);
}

// An empty text leaves a file of size zero, which the script's -s test takes as no hold.
void HeldFFmpeg::holdOn(const QString &text) { writeFile(m_dir.filePath(QStringLiteral("hold")), text.toUtf8()); }

QList<qint64> HeldFFmpeg::ids(const QString &name) const {
    QList<qint64> list;
    // The piece after the last line break is empty and fails the number check, as does the single
    // piece of an absent file.
    for (const QByteArray &line : readFile(m_dir.filePath(name)).split('\n')) {
        bool ok = false;
        const qint64 id = line.trimmed().toLongLong(&ok);
        if (ok)
            list.append(id);
    }
    return list;
}

QList<qint64> HeldFFmpeg::held() const { return ids(QStringLiteral("held")); }
QList<qint64> HeldFFmpeg::stopped() const { return ids(QStringLiteral("stopped")); }

int HeldFFmpeg::callsWith(const QString &text) const {
    int count = 0;
    for (const QByteArray &line : readFile(m_dir.filePath(QStringLiteral("calls"))).split('\n'))
        count += QString::fromUtf8(line).contains(text) ? 1 : 0;
    return count;
}

// Signal 0 only checks for existence. A zombie still counts as existing, and EPERM means a process
// is there.
bool HeldFFmpeg::isGone(qint64 pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

} // namespace tarvio::test
