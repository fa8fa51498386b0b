/*
 * Keeps a small JSON record of a daemon on disk and answers, from Linux's /proc, which processes
 * hold which listening sockets. Socket inodes tie the socket lookups together: loopbackListeners
 * turns a port into inodes from the kernel's TCP tables, and holdsSocket and holdersOf look for
 * such inodes among the descriptors of processes. Each answer is a snapshot read afresh, so a
 * process or socket may be gone by the time the caller acts on it. Failed reads come out as empty
 * lists, false or nullopt, not as separate errors.
 */
#include "torrent/aria2c_daemon_record.h"

#include "torrent/torrent_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tarvio {

namespace {

// The whole of a small file of /proc (their size reads as 0, so QFile::readAll is used).
QByteArray readProcFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The socket inodes among the descriptors of `pid`.
std::vector<quint64> socketsOf(pid_t pid) {
    std::vector<quint64> inodes;
    const QDir fdDir(QStringLiteral("/proc/%1/fd").arg(pid));
    // QDir::System is needed because a link such as "socket:[12345]" points to no existing file,
    // and the listing would otherwise leave it out.
    for (const QString &entry : fdDir.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        char buffer[64];
        const QByteArray path = QFile::encodeName(fdDir.filePath(entry));
        const ssize_t size = ::readlink(path.constData(), buffer, sizeof buffer - 1);
        // Also covers -1, for a descriptor closed since the listing. The prefix and the bracket
        // take 9 characters, so a link with at least one digit has 10.
        if (size <= 9)
            continue;
        const QByteArray text(buffer, size);
        if (!text.startsWith("socket:[") || !text.endsWith(']'))
            continue;
        bool ok = false;
        // "socket:[12345]" has 14 characters: 5 are taken from position 8, giving 12345.
        const quint64 inode = text.mid(8, text.size() - 9).toULongLong(&ok);
        if (ok)
            inodes.push_back(inode);
    }
    return inodes;
}

// Addresses as /proc/net/tcp{,6} print them (each 32-bit word in the machine's order) that a
// connection to 127.0.0.1 reaches.
bool takesLoopbackV4(const QByteArray &address) {
    bool ok = false;
    const quint32 word = address.toUInt(&ok, 16);
    if (!ok)
        return false;
    // The word holds the address in network order as the machine stores it.
    const auto *bytes = reinterpret_cast<const unsigned char *>(&word);
    const bool any = word == 0;
    const bool loopback = bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
    return any || loopback;
}

bool takesLoopbackV6(const QByteArray &address) {
    if (address.size() != 32)
        return false;
    if (address == QByteArray(32, '0'))
        return true;  // [::] takes IPv4 too unless it is IPv6-only, which cannot be told here
    // ::ffff:127.0.0.1
    bool ok = true;
    quint32 words[4];
    for (int i = 0; i < 4; ++i) {
        bool wordOk = false;
        words[i] = address.mid(i * 8, 8).toUInt(&wordOk, 16);
        ok = ok && wordOk;
    }
    if (!ok || words[0] != 0 || words[1] != 0)
        return false;
    const auto *mapped = reinterpret_cast<const unsigned char *>(&words[2]);
    if (!(mapped[0] == 0 && mapped[1] == 0 && mapped[2] == 0xff && mapped[3] == 0xff))
        return false;
    return takesLoopbackV4(address.mid(24, 8));
}

void collectListeners(const QString &table, quint16 port, bool v6, std::vector<quint64> &inodes) {
    const QList<QByteArray> lines = readProcFile(table).split('\n');
    // Starts at 1 to skip the table's header line.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // The columns are padded with spaces; collapsing them keeps the field indexes fixed.
        const QList<QByteArray> fields = lines[i].simplified().split(' ');
        if (fields.size() < 10 || fields[3] != "0A")  // listening
            continue;
        const QByteArray local = fields[1];
        const qsizetype colon = local.indexOf(':');
        if (colon < 0)
            continue;
        bool ok = false;
        // The port is in hexadecimal: 6800 appears as 1A90. A failed parse yields 0, so `ok` is
        // tested too.
        if (local.mid(colon + 1).toUInt(&ok, 16) != port || !ok)
            continue;
        const QByteArray address = local.left(colon);
        if (!(v6 ? takesLoopbackV6(address) : takesLoopbackV4(address)))
            continue;
        const quint64 inode = fields[9].toULongLong(&ok);
        if (ok && inode != 0)
            inodes.push_back(inode);
    }
}

} // namespace

// --- The record ---

std::optional<Aria2cDaemonRecord> Aria2cDaemonRecord::read(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A file cut off at the limit or holding invalid JSON gives an empty object, whose default pid
    // of -1 is refused below.
    const QJsonObject object = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    Aria2cDaemonRecord record;
    record.pid = pid_t(object.value(QStringLiteral("pid")).toInteger(-1));
    const qint64 port = object.value(QStringLiteral("rpcPort")).toInteger(0);
    record.secret = object.value(QStringLiteral("secret")).toString();
    record.program = object.value(QStringLiteral("program")).toString();
    record.sessionPath = object.value(QStringLiteral("sessionPath")).toString();
    // Checked before the port is narrowed, since 65536 would wrap to 0. The strings are not
    // checked and may be empty.
    if (record.pid < 1 || port < 1 || port > 65535)
        return std::nullopt;
    record.rpcPort = quint16(port);
    return record;
}

bool Aria2cDaemonRecord::write(const QString &path) const {
    // The keys must stay the same as those in read().
    const QByteArray bytes = QJsonDocument(QJsonObject{
                                               {QStringLiteral("pid"), qint64(pid)},
                                               {QStringLiteral("rpcPort"), int(rpcPort)},
                                               {QStringLiteral("secret"), secret},
                                               {QStringLiteral("program"), program},
                                               {QStringLiteral("sessionPath"), sessionPath},
                                           })
                                 .toJson(QJsonDocument::Compact);
    return torrent_files::replaceFile(path, bytes);
}

void Aria2cDaemonRecord::remove(const QString &path) { QFile::remove(path); }

// --- Processes and sockets ---

namespace aria2c_processes {

std::vector<quint64> loopbackListeners(quint16 port) {
    std::vector<quint64> inodes;
    collectListeners(QStringLiteral("/proc/net/tcp"), port, false, inodes);
    collectListeners(QStringLiteral("/proc/net/tcp6"), port, true, inodes);
    // std::unique merges only neighbours, hence the sort first.
    std::sort(inodes.begin(), inodes.end());
    inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
    return inodes;
}

bool holdsSocket(pid_t pid, quint64 inode) {
    // False can also mean that the descriptors could not be read.
    const std::vector<quint64> held = socketsOf(pid);
    return std::find(held.begin(), held.end(), inode) != held.end();
}

std::vector<pid_t> holdersOf(const std::vector<quint64> &inodes) {
    std::vector<pid_t> holders;
    if (inodes.empty())
        return holders;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        // Skips entries that are not processes, such as "self" and "net".
        const pid_t pid = pid_t(entry.toInt(&ok));
        if (!ok || pid < 1)
            continue;
        // A socket shared across a fork has several holders, and each is listed.
        const std::vector<quint64> held = socketsOf(pid);
        if (std::any_of(held.begin(), held.end(),
                        [&](quint64 inode) { return std::find(inodes.begin(), inodes.end(), inode) != inodes.end(); }))
            holders.push_back(pid);
    }
    return holders;
}

bool isAlive(pid_t pid) {
    if (pid < 1)
        return false;
    const QByteArray stat = readProcFile(QStringLiteral("/proc/%1/stat").arg(pid));
    // "pid (name) S ...": the state follows the last parenthesis (a name may hold one).
    const qsizetype close = stat.lastIndexOf(')');
    // In "812 (aria2c) S 1" the parenthesis is at 11 and the state at 13. An empty read, as for a
    // vanished process, ends here.
    if (close < 0 || close + 2 >= stat.size())
        return false;
    const char state = stat.at(close + 2);
    // A zombie keeps its /proc entry until its parent reaps it, so the entry alone does not prove
    // life.
    return state != 'Z' && state != 'X' && state != 'x';
}

QStringList commandLine(pid_t pid) {
    QStringList arguments;
    if (pid < 1)
        return arguments;
    const QByteArray raw = readProcFile(QStringLiteral("/proc/%1/cmdline").arg(pid));
    for (const QByteArray &argument : raw.split('\0'))
        arguments.append(QFile::decodeName(argument));
    // Each argument ends in a NUL, so the split leaves one empty piece at the end. Only that one
    // is dropped, which keeps a genuine empty last argument.
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast();
    return arguments;
}

// Guards against a pid that has since passed to another process. The option must be a single
// argument with the path spelled exactly as given.
bool isOwnDaemon(pid_t pid, const QString &sessionPath) {
    const QStringList arguments = commandLine(pid);
    if (arguments.isEmpty() || QFileInfo(arguments.first()).fileName() != QStringLiteral("aria2c"))
        return false;
    return arguments.contains(QStringLiteral("--save-session=") + sessionPath);
}

} // namespace aria2c_processes

} // namespace tarvio
