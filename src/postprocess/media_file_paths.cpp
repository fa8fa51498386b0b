/*
 * Splits and rebuilds media paths as text, and wraps the few disk operations the post-processing
 * steps share. The extension helpers rest on one search for the dot, so they agree on where a name
 * ends.
 */
#include "postprocess/media_file_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarvio::MediaFilePaths {
namespace {

// The index of the dot that starts the extension, or -1.
qsizetype extensionDot(const QString &path) {
    // A dot must lie inside the last component: in "/a.b/name" the component starts at 5 and the
    // dot is at 2, so there is no extension. A path without a dot gives -1 and fails the same
    // test.
    const qsizetype componentStart = path.lastIndexOf(QLatin1Char('/')) + 1;
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot <= componentStart || dot == path.size() - 1)
        return -1;
    return dot;
}

} // namespace

QString extension(const QString &path) {
    const qsizetype dot = extensionDot(path);
    return dot < 0 ? QString() : path.mid(dot + 1);
}

QString withoutExtension(const QString &path) {
    const qsizetype dot = extensionDot(path);
    return dot < 0 ? path : path.left(dot);
}

QString replacingExtension(const QString &path, const QString &ext) {
    return withoutExtension(path) + QLatin1Char('.') + ext;
}

QString safeExtension(const QString &ext) {
    QString cleaned = ext;
    cleaned.remove(QLatin1Char('/'));
    cleaned.remove(QChar(0));
    return cleaned;
}

bool exists(const QString &path) {
    return !path.isEmpty() && QFileInfo::exists(path);
}

void removeQuietly(const QString &path) {
    if (!path.isEmpty())
        (void)QFile::remove(path);
}

std::expected<void, QString> replaceFile(const QString &from, const QString &to) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
    return {};
}

bool samePath(const QString &a, const QString &b) {
    const QFileInfo left(a);
    const QFileInfo right(b);
    if (QDir::cleanPath(left.absoluteFilePath()) == QDir::cleanPath(right.absoluteFilePath()))
        return true;
    // A canonical path is empty for a missing file; without the emptiness check two different
    // missing files would count as the same.
    const QString canonicalLeft = left.canonicalFilePath();
    return !canonicalLeft.isEmpty() && canonicalLeft == right.canonicalFilePath();
}

QString forFFmpeg(const QString &path) {
    return path.isEmpty() ? path : QFileInfo(path).absoluteFilePath();
}

QStringList workingFilesOf(const QString &path) {
    const QString stem = withoutExtension(path);
    const QString ext = extension(path);
    QStringList files;
    // Both spellings of the extension are listed: "Clip.MP4" gives "Clip.meta.MP4" and
    // "Clip.meta.mp4". For a lower-case extension they coincide, and the duplicates are dropped
    // below.
    for (const char *step : {".meta.", ".chap.", ".subtmp.", ".thumb."}) {
        files.append(stem + QLatin1String(step) + ext);
        files.append(stem + QLatin1String(step) + ext.toLower());
    }
    files.append(path + QStringLiteral(".thumb.jpg"));
    files.append(path + QStringLiteral(".fixup.tmp"));
    files.removeDuplicates();
    return files;
}

} // namespace tarvio::MediaFilePaths
