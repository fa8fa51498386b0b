/*
 * Words one manifest error for two readers: description() builds fixed log text from the kind and
 * detail, while userText() looks up a localised sentence by cause and falls back to description()
 * when there is none. Neither changes the error.
 */
#include "sites/manifest_error.h"

#include "storage/localization.h"

namespace tarvio {

QString ManifestError::description() const {
    switch (kind) {
    case Kind::downloadFailed:
        return QStringLiteral("Manifest 下载失败: ") + detail;
    case Kind::invalidFormat:
        return QStringLiteral("Manifest 格式无效: ") + detail;
    case Kind::unsupported:
        return QStringLiteral("不支持的 Manifest 类型: ") + detail;
    }
    return detail;
}

// `limit` goes into the text only for causes that have one, so whoever sets such a cause must set
// the limit too. A new cause needs its own case here, or the user sees the log text.
QString ManifestError::userText() const {
    const auto text = [](const char *key) { return L(QString::fromLatin1(key)); };
    switch (cause) {
    case Cause::unspecified:
        break;
    case Cause::notXml:
        return text("manifest.notXml");
    case Cause::noRootElement:
        return text("manifest.noRootElement");
    case Cause::tooManyFragments:
        return text("manifest.tooManyFragments").arg(limit);
    case Cause::tooMuchFragmentText:
        return text("manifest.tooMuchFragmentText").arg(limit);
    // In integer division 1500 ms gives 2499 / 1000 = 2, while 1000 ms gives 1999 / 1000 = 1.
    case Cause::tooSlowToRead:
        // Whole seconds, rounded up: a limit under a second still reads as one.
        return text("manifest.tooSlowToRead").arg((limit + 999) / 1000);
    case Cause::notM3u:
        return text("manifest.notM3u");
    case Cause::masterPlaylist:
        return text("manifest.masterPlaylist");
    case Cause::tooManyEntries:
        return text("manifest.tooManyEntries").arg(limit);
    case Cause::notUtf8:
        return text("manifest.notUtf8");
    case Cause::nothingToDownload:
        return text("manifest.nothingToDownload");
    }
    return description();
}

} // namespace tarvio
