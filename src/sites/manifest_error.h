#pragma once

#include <QString>
#include <QtGlobal>

namespace tarvio {

// The error of media-manifest handling (the DASH manifest parser, the HLS media playlist reader):
// a kind, a detail text for the log and, for a playlist or manifest refused as a whole, the cause
// as a code that the user's words are made from.
struct ManifestError {
    enum class Kind { downloadFailed, invalidFormat, unsupported };
    enum class Cause {
        unspecified,          // the detail alone tells it (for the log)
        notXml,               // bytes that are no well-formed XML
        noRootElement,        // no element at all (nothing, or text that is no XML)
        tooManyFragments,     // `limit`: the fragments the whole manifest may expand into
        tooMuchFragmentText,  // `limit`: the characters of fragment addresses it may expand into
        tooSlowToRead,        // `limit`: the milliseconds reading it may take
        notM3u,               // an HLS playlist without its "#EXTM3U" header
        masterPlaylist,       // an HLS playlist of variant streams where a media playlist belongs
        tooManyEntries,       // `limit`: the entries an HLS media playlist may list
        notUtf8,              // a body that is not UTF-8 text
        nothingToDownload,    // a list that gave no fragment to download
    };

    Kind kind = Kind::invalidFormat;
    QString detail;
    Cause cause = Cause::unspecified;
    qint64 limit = 0;

    // A fixed prefix per kind followed by the detail: "Manifest 下载失败: ",
    // "Manifest 格式无效: ", "不支持的 Manifest 类型: ". For the log.
    [[nodiscard]] QString description() const;
    // What the user reads: the cause in the interface language with its limit (keys
    // "manifest.*"), or the description when no cause is named.
    [[nodiscard]] QString userText() const;

    friend bool operator==(const ManifestError &, const ManifestError &) = default;
};

} // namespace tarvio
