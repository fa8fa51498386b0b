/*
 * Looks after the files around a torrent download: it keeps ".torrent" files in a folder of the
 * engine's own, picks free target names, and sets modes on or deletes what was downloaded. Paths
 * are made absolute and clean first where they are compared as text, since isBelow only looks at
 * prefixes. Code that rewrites a file goes through replaceFile, so a reader sees the old content
 * or the new, not a part. The last section walks bencoded data by position to count a torrent's
 * files. No state is kept between calls.
 */
#include "torrent/torrent_files.h"

#include "platform/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvio::torrent_files {

namespace {

QString cleanPath(const QString &path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

bool isBelow(const QString &path, const QString &folder) {
    // The added slash keeps "/d/ab" from counting as below "/d/a". A folder is not below itself,
    // and nothing is below an empty folder, which callers use for "no own folder".
    return !folder.isEmpty() && path.startsWith(folder + QLatin1Char('/'));
}


// This process's file mode mask, read without changing it (umask(2) would, for every thread).
mode_t currentFileModeMask() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (!line.startsWith("Umask:"))
                continue;
            bool ok = false;
            // The mask is octal text: "Umask: 0022" leaves "0022" after the six characters of the
            // label, read in base 8 as 022.
            const uint mask = line.mid(6).trimmed().toUInt(&ok, 8);
            if (ok)
                return mode_t(mask & 0777);
        }
    }
    // Reached when the status file can't be opened or has no readable mask line. With 022, files
    // get 0644 and folders 0755.
    return 022;
}

} // namespace

bool writeAll(int fd, const QByteArray &bytes) {
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        // A signal came before anything was written, so the same range is tried again. Any other
        // error, or a count of 0, ends the loop and shows as a short total below.
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        written += count;
    }
    return written == bytes.size();
}

bool replaceFile(const QString &path, const QByteArray &bytes) {
    const QByteArray target = QFile::encodeName(path);
    // Beside the target, so that the rename stays within one folder. A leftover of that name is
    // unlinked first, because O_EXCL refuses to open a name that exists.
    const QByteArray aside = target + ".tmp";
    ::unlink(aside.constData());
    const int fd = ::open(aside.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Synced before the rename: otherwise a crash could leave the final name on a file whose bytes
    // never reached the disk.
    const bool complete = writeAll(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::rename(aside.constData(), target.constData()) != 0) {
        ::unlink(aside.constData());
        return false;
    }
    return true;
}

QString keptTorrentsFolder(const QString &stateDirectory) { return stateDirectory + QStringLiteral("/torrents"); }

QString uploadedTorrentName(const QByteArray &torrentData) {
    return QString::fromLatin1(QCryptographicHash::hash(torrentData, QCryptographicHash::Sha1).toHex()) +
           QStringLiteral(".torrent");
}

bool keepAside(const QString &savedPath, const QString &keptFolder) {
    const QFileInfo saved(savedPath);
    // No file counts as success, as there is nothing to move. A folder, or a link to something
    // that exists, stays where it is and gives false.
    if (!saved.isFile() || saved.isSymLink())
        return !saved.exists();
    if (!QDir().mkpath(keptFolder))
        return false;
    // Runs for a folder that was already there too, so its mode returns to 0700 with each move.
    QFile::setPermissions(keptFolder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString kept = keptFolder + QLatin1Char('/') + saved.fileName();
    // Already in the kept folder. The copy below would end by removing the very file it had just
    // written.
    if (cleanPath(kept) == cleanPath(savedPath))
        return true;
    // A rename within one file system, else a copy: the folders may lie on different disks.
    if (::rename(QFile::encodeName(savedPath).constData(), QFile::encodeName(kept).constData()) == 0)
        return true;
    QFile source(savedPath);
    // The source is removed only after replaceFile has succeeded, so a failed copy leaves the
    // saved torrent in place.
    if (!source.open(QIODevice::ReadOnly) || !replaceFile(kept, source.readAll()))
        return false;
    return QFile::remove(savedPath);
}

void redirectSessionTorrents(const QString &sessionPath, const QString &keptFolder) {
    QFile session(sessionPath);
    if (!session.open(QIODevice::ReadOnly))
        return;
    // Splitting keeps empty lines, so joining with the same character restores the layout of all
    // lines that were not redirected.
    QList<QByteArray> lines = session.readAll().split('\n');
    session.close();
    bool changed = false;
    for (QByteArray &line : lines) {
        // An entry starts with its URIs (tab-separated); its options follow, indented.
        if (line.isEmpty() || line.startsWith(' ') || line.startsWith('#') || line.contains('\t'))
            continue;
        const QString path = QFile::decodeName(line);
        // A torrent still at its first place keeps its entry; only a missing one is looked up by
        // file name in the kept folder.
        if (!path.startsWith(QLatin1Char('/')) || !path.endsWith(QStringLiteral(".torrent")) || QFileInfo::exists(path))
            continue;
        const QString kept = keptFolder + QLatin1Char('/') + QFileInfo(path).fileName();
        if (!QFileInfo(kept).isFile())
            continue;
        line = QFile::encodeName(kept);
        changed = true;
    }
    if (changed)
        (void)replaceFile(sessionPath, lines.join('\n'));
}

void giveUsualModes(const QStringList &files, const QString &ownFolder) {
    // Read once for the whole call, then taken off 0666 for files and 0777 for folders.
    const mode_t mask = currentFileModeMask();
    const QString own = ownFolder.isEmpty() ? QString() : cleanPath(ownFolder);
    QStringList folders;
    if (!own.isEmpty())
        folders.append(own);
    for (const QString &file : files) {
        const QString path = cleanPath(file);
        const QByteArray bytes = QFile::encodeName(path);
        struct stat info {};
        // lstat looks at the name itself, so a link is skipped; chmod would follow it and change a
        // file elsewhere.
        if (::lstat(bytes.constData(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        ::chmod(bytes.constData(), 0666 & ~mask);
        // Climbs from the file's folder and stops short of the own folder, which is already in the
        // list. For own "/d/A" and file "/d/A/b/c/x" it adds "/d/A/b/c" and "/d/A/b". Without an
        // own folder it adds none.
        for (QString folder = QFileInfo(path).path(); isBelow(folder, own); folder = QFileInfo(folder).path())
            folders.append(folder);
    }
    folders.removeDuplicates();
    for (const QString &folder : std::as_const(folders)) {
        const QByteArray bytes = QFile::encodeName(folder);
        struct stat info {};
        if (::lstat(bytes.constData(), &info) == 0 && S_ISDIR(info.st_mode))
            ::chmod(bytes.constData(), 0777 & ~mask);
    }
}

QString ownFolderOf(const QStringList &files, const QString &downloadFolder) {
    if (files.isEmpty() || downloadFolder.isEmpty())
        return {};
    const QString base = cleanPath(downloadFolder);
    QString own;
    for (const QString &file : files) {
        const QString path = cleanPath(file);
        if (!isBelow(path, base))
            return {};
        // With base "/d", the file "/d/A/b/x" becomes "A/b/x", whose first part gives "/d/A". A
        // file "/d/x" has no slash left, so the download has no folder of its own. Two different
        // first parts end the search as well.
        const QString relative = path.mid(base.size() + 1);
        const qsizetype slash = relative.indexOf(QLatin1Char('/'));
        if (slash < 0)
            return {};
        const QString first = base + QLatin1Char('/') + relative.left(slash);
        if (own.isEmpty())
            own = first;
        else if (own != first)
            return {};
    }
    return own;
}

void removeDownloadFiles(const QStringList &files, const QString &ownFolder) {
    const QString own = ownFolder.isEmpty() ? QString() : cleanPath(ownFolder);
    QStringList folders;
    for (const QString &file : files) {
        const QString path = cleanPath(file);
        // Never a folder: only what aria2 wrote as a file of this download.
        if (QFileInfo(path).isDir())
            continue;
        QFile::remove(path);
        QFile::remove(path + QStringLiteral(".aria2"));
        // Remembered even if the file was already gone, so that a folder left empty is still
        // cleared away.
        if (isBelow(path, own))
            folders.append(QFileInfo(path).path());
    }
    if (own.isEmpty())
        return;
    // This control file lies beside the own folder, not in it: "/d/A.aria2" for "/d/A".
    QFile::remove(own + QStringLiteral(".aria2"));
    // The deepest first; rmdir takes only an empty folder.
    std::sort(folders.begin(), folders.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    folders.removeDuplicates();
    for (QString folder : std::as_const(folders)) {
        // Climbs while rmdir succeeds. With "/d/A/b/dd" and "/d/A/b/c" both empty, the first pass
        // removes "dd" and stops at "b", which still holds "c"; the second removes "c", "b" and,
        // if nothing else is in it, "/d/A". The own folder is the last one tried, so the download
        // folder above it is not touched.
        while (folder == own || isBelow(folder, own)) {
            if (!QDir().rmdir(folder))
                break;
            if (folder == own)
                break;
            folder = QFileInfo(folder).path();
        }
    }
}

QMap<int, QString> freeTargets(const QList<TorrentFileInfo> &files) {
    // Holds the paths of all files before any name is chosen, so that a new name for one file
    // can't take the path of a later one.
    QStringList used;
    for (const auto &file : files)
        used.append(file.path);
    QMap<int, QString> targets;
    for (const auto &file : files) {
        // exists() follows links and is false for a dangling one, so links are asked about
        // separately. An index below 1 can't be named in the option built from this map.
        if (file.path.isEmpty() || file.fileIndex() < 1 ||
            (!QFileInfo::exists(file.path) && !QFileInfo(file.path).isSymLink()))
            continue;
        // The path itself is among those used, so this is always a new one.
        const QString free = platform::freePathFor(file.path, used);
        targets.insert(file.fileIndex(), free);
        // Two files of the torrent with the same taken path thus get different names.
        used.append(free);
    }
    return targets;
}

QString indexOutOption(const QMap<int, QString> &targets, const QString &dir) {
    const QString folder = cleanPath(dir);
    QStringList lines;
    for (auto it = targets.cbegin(); it != targets.cend(); ++it) {
        const QString path = cleanPath(it.value());
        // With dir "/d", index 3 and target "/d/A/x" the line is "3=A/x".
        if (isBelow(path, folder))
            lines.append(QStringLiteral("%1=%2").arg(it.key()).arg(path.mid(folder.size() + 1)));
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace tarvio::torrent_files

namespace tarvio::torrent_files {

namespace {

// skipValue calls itself for each level, so this limit also bounds the stack that nested data can
// use.
constexpr int kMaxBencodeDepth = 64;

// A walk over bencoded data: each step reads one value from `at` and leaves `at` after it, or
// fails (false) on anything malformed.
struct BencodeReader {
    const QByteArray &data;
    qsizetype at = 0;

    [[nodiscard]] bool atEnd() const { return at >= data.size(); }
    // The '\0' at the end matches no bencode mark. Loops that wait for 'e' therefore go on to a
    // read that fails at the end of the data, and truncated input can't keep them running.
    [[nodiscard]] char peek() const { return atEnd() ? '\0' : data[at]; }

    // A string: its bytes as a view into the data.
    bool readString(QByteArrayView &text) {
        qint64 length = 0;
        qsizetype digits = 0;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            length = length * 10 + (peek() - '0');
            // Checked after each digit, so a long run of digits stops before the number can
            // overflow.
            if (length > data.size())
                return false;
            ++at;
            ++digits;
        }
        // For "4:info" read from 0, `at` is now 1, on the colon; the text covers 2 to 5 and `at`
        // ends at 6. The length must fit in what is left, or sliced() would go out of range.
        if (digits == 0 || peek() != ':' || at + 1 + length > data.size())
            return false;
        text = QByteArrayView(data).sliced(at + 1, length);
        at += 1 + length;
        return true;
    }

    bool skipValue(int depth) {
        if (depth > kMaxBencodeDepth || atEnd())
            return false;
        const char kind = peek();
        if (kind == 'i') {
            // An integer is passed over by its closing 'e' without reading its digits; just the
            // empty "ie" is refused.
            const qsizetype end = data.indexOf('e', at);
            if (end < 0 || end == at + 1)
                return false;
            at = end + 1;
            return true;
        }
        if (kind == 'l' || kind == 'd') {
            ++at;
            while (peek() != 'e') {
                QByteArrayView key;
                if (kind == 'd' && !readString(key))
                    return false;
                if (!skipValue(depth + 1))
                    return false;
            }
            ++at;
            return true;
        }
        QByteArrayView text;
        return readString(text);
    }

    // Steps into a dictionary and stops at the value of `wanted`; false when it is not there.
    bool findKey(QByteArrayView wanted, int depth) {
        // On success `at` is on the wanted value, still inside the dictionary. On failure it may
        // be anywhere, so a caller that wants to go on must restore it.
        if (peek() != 'd')
            return false;
        ++at;
        while (peek() != 'e') {
            QByteArrayView key;
            if (!readString(key))
                return false;
            if (key == wanted)
                return true;
            if (!skipValue(depth + 1))
                return false;
        }
        return false;
    }
};

} // namespace

std::optional<qint64> countTorrentFiles(const QByteArray &torrentData) {
    BencodeReader reader{torrentData};
    if (!reader.findKey("info", 0) || reader.peek() != 'd')
        return std::nullopt;
    const qsizetype info = reader.at;
    if (!reader.findKey("files", 1)) {
        // A single-file torrent, when its info dictionary is whole.
        reader.at = info;
        // findKey fails for a missing key and for broken data alike. Skipping the whole dictionary
        // from its start tells them apart: only a well-formed one counts as a single file.
        return reader.skipValue(1) ? std::optional<qint64>(1) : std::nullopt;
    }
    if (reader.peek() != 'l')
        return std::nullopt;
    ++reader.at;
    qint64 count = 0;
    while (reader.peek() != 'e') {
        if (!reader.skipValue(2))
            return std::nullopt;
        ++count;
    }
    // An empty list gives 0, which is a different answer from no value.
    return count;
}

} // namespace tarvio::torrent_files
