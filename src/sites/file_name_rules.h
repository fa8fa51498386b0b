#pragma once

#include <QString>

// The rules that make a title or a stored name into the name of one file.
namespace tarvio::FileNameRules {

// `text` without the invisible marks that reorder how text is shown (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069): in a file name they make a title end in what reads as another
// name or extension ("Video" followed by U+202E shows as "oediV").
[[nodiscard]] QString withoutBidiControls(QString text);

// The output file name for a base name and a container ("mp4" when empty). Whatever the base
// name holds, the result is one path component of at most 200 UTF-8 bytes (room for the
// ".part"/".ytdl" and subtitle names made beside it): path separators and control characters
// become "_", bidirectional controls are removed (withoutBidiControls), leading dots and
// surrounding blanks are dropped (no hidden file, never "." or ".."), an empty base becomes
// "download", and an overlong base is cut at a character boundary.
[[nodiscard]] QString outputFileName(const QString &baseName, const QString &container);

// A stored or planned file name made safe by the same rule, its extension kept: one path
// component of at most 200 UTF-8 bytes. A name the rule already holds for comes back unchanged.
[[nodiscard]] QString cleanedFileName(const QString &fileName);

} // namespace tarvio::FileNameRules
