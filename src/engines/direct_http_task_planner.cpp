/*
 * Turns the metadata of a direct file into a draft from which a download task can be created. The
 * task planner settles the file name first, then has the profile builder make the request profile,
 * and puts the same URL, size and profile into both the draft and its resume state, so that a
 * first start and a later resume agree. Names pass through the shared sanitiser before they are
 * joined.
 */
#include "engines/direct_http_task_planner.h"

#include "sites/direct_http_file_rules.h"
#include "engines/download_request_headers.h"

#include <algorithm>

namespace tarvio {

namespace {

// Keeps base + "." + extension well below the file system's 255 bytes.
constexpr int kMaxExtensionBytes = 16;

// The extension as it may stand in a file name: lower case, no separators or control
// characters, at most kMaxExtensionBytes; "bin" when nothing usable is left.
QString safeExtension(const QString &extension) {
    QString result = extension.toLower();
    if (result.trimmed().isEmpty())
        return QStringLiteral("bin");
    result = DirectHTTPFileNameResolver::sanitizeFileName(result);
    while (result.toUtf8().size() > kMaxExtensionBytes) {
        // The limit counts UTF-8 bytes but chop() counts UTF-16 units, so a surrogate pair is
        // removed whole. Twenty ASCII letters lose their last four.
        result.chop(result.back().isLowSurrogate() ? 2 : 1);
        // A cut can leave a dot or space at the end, which the sanitiser has no second chance to
        // remove.
        while (result.endsWith(QLatin1Char('.')) || result.endsWith(QLatin1Char(' ')))
            result.chop(1);
    }
    return result.isEmpty() ? QStringLiteral("bin") : result;
}

QString defaultBaseName(const QString &suggestedName, const QString &extension) {
    // "archive.zip" has 11 characters; taking off 3 for the extension and 1 for the dot leaves the
    // 7 of "archive".
    const QString nameExtension = pathExtension(suggestedName);
    QString base = nameExtension.isEmpty() ? suggestedName
                                           : suggestedName.left(suggestedName.size() - nameExtension.size() - 1);
    // Reached when the name has no extension of its own or nothing before it. The whole name is
    // used again, less the known extension with its dot.
    if (base.isEmpty() || base == suggestedName) {
        base = suggestedName;
        base.remove(QLatin1Char('.') + extension, Qt::CaseSensitive);
    }
    return DirectHTTPFileNameResolver::sanitizeFileName(base);
}

} // namespace

namespace DirectHTTPDownloadProfileBuilder {

DownloadRequestProfile build(const DirectHTTPFileMetadata &metadata) {
    const QString userAgent = DownloadRequestHeaders::defaultUserAgent();
    DownloadRequestProfile profile;
    profile.url = metadata.finalURL;
    profile.sourceSite = QString::fromLatin1(kSourceSite);
    profile.streamingProtocolRaw = QStringLiteral("https");
    profile.httpHeaders = {{QStringLiteral("User-Agent"), userAgent}};
    profile.cookiePolicy = DownloadCookiePolicy::none;
    profile.userAgent = userAgent;
    // Parallel ranges need a total to divide and a server that answers ranges; if either is
    // missing, the file is fetched over one connection.
    if (!metadata.acceptsRanges || !metadata.contentLength)
        profile.downloadTuning = DownloadRequestTuning{DownloadChunkStrategyKind::singleConnection};
    return profile;
}

} // namespace DirectHTTPDownloadProfileBuilder

namespace DirectHTTPTaskCreationPlanner {

std::optional<DirectHTTPTaskCreationDraft> build(const DirectHTTPFileMetadata &metadata,
                                                 const QString &requestedBaseFileName) {
    QString extension = metadata.fileExtension.toLower();
    if (extension.isEmpty())
        extension = QStringLiteral("bin");
    const QString candidate = requestedBaseFileName.trimmed().isEmpty()
                                  ? defaultBaseName(metadata.suggestedFileName, extension)
                                  : requestedBaseFileName;
    const QString baseName = DirectHTTPFileNameResolver::sanitizeFileName(candidate);
    if (baseName.isEmpty())
        return std::nullopt;

    DirectHTTPTaskCreationDraft draft;
    draft.fullFileName = baseName + QLatin1Char('.') + safeExtension(extension);
    draft.title = baseName;
    // An unknown length becomes 0, and the resume state below takes over the same value as its
    // total.
    draft.fileSize = std::max<qint64>(metadata.contentLength.value_or(0), 0);
    draft.initialUrl = metadata.finalURL;
    draft.requestProfile = DirectHTTPDownloadProfileBuilder::build(metadata);
    draft.resumeState.mediaURL = metadata.finalURL;
    draft.resumeState.downloadedBytes = 0;
    draft.resumeState.totalBytes = draft.fileSize;
    draft.resumeState.mediaRequestProfile = draft.requestProfile;
    draft.metadataJson = toJsonText(metadata);
    return draft;
}

} // namespace DirectHTTPTaskCreationPlanner

} // namespace tarvio
