#pragma once

#include "storage/user_facing_error_message.h"

#include <QString>
#include <QStringList>

namespace tarvio {

// What the preview sheet and the import banner tell the user when an input gave nothing to
// preview, or an import left entries behind: a code, the values its text is filled with, and the
// raw detail behind it (for the log and for diagnostics). The window picks the words.
struct ParseNotice {
    enum class Code {
        noLink,                    // the input holds no link: there is nothing to try again
        unsupportedSite,           // no site claims the link and it is no web address
        notDownloadable,           // a web address that is neither a site's page nor a file
        parseFailed,               // the page could not be parsed; `failure` says why
        redirectUnresolved,        // the page led on to nothing that could be read
        collectionNotPreviewable,  // values: the collection's title (may be empty), its entry
                                   // count (empty without entries), its warnings joined by " / "
        collectionImportNothing,   // none of the chosen entries can be imported
        collectionImportPartial,   // values: added, chosen, skipped, failed
        inputRefused,              // a torrent or magnet link that cannot be added: `detail` is
                                   // the refusal, in the interface's language
    };

    Code code = Code::parseFailed;
    UserFacingErrorCode failure = UserFacingErrorCode::none;
    QStringList values;
    QString detail;

    friend bool operator==(const ParseNotice &, const ParseNotice &) = default;
};

} // namespace tarvio
