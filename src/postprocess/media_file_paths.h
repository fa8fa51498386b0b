#pragma once

#include <QString>
#include <QStringList>

#include <expected>

// Path helpers shared by the post-processing steps. Extensions follow the usual file-name rule:
// the text after the last dot of the last path component, where a leading dot (".hidden") or a
// trailing dot ("name.") does not start an extension.
namespace tarvio::MediaFilePaths {

// The extension as written, without the dot; "" when there is none.
QString extension(const QString &path);
// The path without its extension and dot; the path itself when it has none.
QString withoutExtension(const QString &path);
// withoutExtension(path) + "." + ext.
QString replacingExtension(const QString &path, const QString &ext);
// An extension fit for a file name in the same folder: path separators and NUL characters are
// removed, so that an unusual codec or container name can never point outside the folder.
QString safeExtension(const QString &ext);

// True when something (a file, a folder, or what a symbolic link leads to) is at the path.
bool exists(const QString &path);
// Deletes a file; a missing file or a failure is ignored.
void removeQuietly(const QString &path);
// Moves `from` over `to` in one step (rename(2): both must be on one file system, which siblings
// always are). Fails with the system's reason; `from` then stays where it was.
[[nodiscard]] std::expected<void, QString> replaceFile(const QString &from, const QString &to);
// True when both texts name the same place (compared as absolute, cleaned paths, and through
// symbolic links when both exist).
bool samePath(const QString &a, const QString &b);

// The files the post-processing steps write beside `path` while they change it (each step writes
// a sibling and moves it over the file at its end). A run that was killed leaves its sibling;
// whoever runs the steps again removes these first.
QStringList workingFilesOf(const QString &path);

// The path as ffmpeg gets it on its command line: absolute, so that a name never starts with "-"
// (read as an option) or with "word:" (read as a protocol).
QString forFFmpeg(const QString &path);

} // namespace tarvio::MediaFilePaths
