/*
 * Combines two build constants into the version texts; each getter rebuilds all three through
 * built() and returns one.
 */
#include "storage/app_version.h"

#include <build_info.h>

namespace tarvio::AppVersion {
namespace {

// Only a null pointer counts as missing; an empty constant stays an empty text.
std::optional<QString> buildConstant(const char *value) {
    if (!value)
        return std::nullopt;
    return QString::fromUtf8(value);
}

VersionTexts built() {
    return versionTexts(buildConstant(buildinfo::kShortVersion), buildConstant(buildinfo::kGitHash));
}

} // namespace

VersionTexts versionTexts(const std::optional<QString> &shortVersion, const std::optional<QString> &gitHash) {
    const QString unknown = QStringLiteral("unknown");
    VersionTexts texts;
    texts.shortVersion = shortVersion.value_or(unknown);
    texts.gitHash = gitHash.value_or(unknown);
    // "1.2" with hash "abc" gives "1.2-abc"; a hash constant that itself reads "unknown" is
    // treated like a missing one.
    texts.displayVersion =
        texts.gitHash == unknown ? texts.shortVersion : texts.shortVersion + QLatin1Char('-') + texts.gitHash;
    return texts;
}

QString shortVersion() { return built().shortVersion; }
QString gitHash() { return built().gitHash; }
QString displayVersion() { return built().displayVersion; }

} // namespace tarvio::AppVersion
