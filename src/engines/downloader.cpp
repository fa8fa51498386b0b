/*
 * Holds the fixed texts for plan kinds and streaming protocols, the refusal built from them, and
 * the test that decides by URL scheme whether a task needs the external recorder. The functions
 * keep no state.
 */
#include "engines/downloader.h"

#include <QUrl>

namespace tarvio {

QString rawValue(ExternalDownloadPlan::ExternalProtocol value) {
    using P = ExternalDownloadPlan::ExternalProtocol;
    switch (value) {
    case P::rtmp:
        return QStringLiteral("rtmp");
    case P::rtsp:
        return QStringLiteral("rtsp");
    case P::mms:
        return QStringLiteral("mms");
    case P::rtmpe:
        return QStringLiteral("rtmpe");
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; the function
    // still has to return something.
    return QStringLiteral("rtmp");
}

std::optional<ExternalDownloadPlan::ExternalProtocol> externalProtocolFromRaw(const QString &raw) {
    using P = ExternalDownloadPlan::ExternalProtocol;
    // Comparing against rawValue() keeps the spellings in one place, but a new protocol must also
    // be added to this list to be recognised.
    for (P value : {P::rtmp, P::rtsp, P::mms, P::rtmpe}) {
        if (rawValue(value) == raw)
            return value;
    }
    return std::nullopt;
}

QString planKindName(const DownloadExecutionPlan &execution) {
    // The numbers are positions in the DownloadExecutionPlan variant, so reordering its
    // alternatives would mislabel plans without a compile error.
    switch (execution.index()) {
    case 0:
        return QStringLiteral("progressive");
    case 1:
        return QStringLiteral("fragment");
    case 2:
        return QStringLiteral("external");
    default:
        return QStringLiteral("torrent");
    }
}

StartRefused unsupportedPlan(const DownloadExecutionPlan &execution, const QString &engineName) {
    return {StartRefused::Reason::unsupportedPlan,
            QStringLiteral("%1 does not serve %2 plans").arg(engineName, planKindName(execution))};
}

namespace DownloaderSelector {

bool shouldUseExternalDownloader(const std::optional<QString> &mediaUrl) {
    if (!mediaUrl)
        return false;
    QString scheme;
    const QUrl strict(*mediaUrl, QUrl::StrictMode);
    if (strict.isValid())
        scheme = strict.scheme();
    if (scheme.isEmpty()) {
        const QUrl tolerant(*mediaUrl, QUrl::TolerantMode);
        if (tolerant.isValid())
            scheme = tolerant.scheme();
    }
    if (scheme.isEmpty())
        return false;
    scheme = scheme.toLower();
    // The whole scheme must match, so "rtmps" gives false.
    return scheme == QLatin1String("rtmp") || scheme == QLatin1String("rtmpe") ||
           scheme == QLatin1String("rtsp") || scheme == QLatin1String("mms");
}

} // namespace DownloaderSelector
} // namespace tarvio
