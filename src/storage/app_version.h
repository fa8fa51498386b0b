#pragma once

#include <QString>

#include <optional>

namespace tarvio {

// The version texts shown in the About window, from the constants generated at build time.
namespace AppVersion {

struct VersionTexts {
    QString shortVersion;
    QString gitHash;
    QString displayVersion;
    friend bool operator==(const VersionTexts &, const VersionTexts &) = default;
};

// A missing value reads "unknown"; the display text is "<short>-<hash>", or the short version
// alone when the hash is "unknown" (an empty hash still gets its "-").
VersionTexts versionTexts(const std::optional<QString> &shortVersion, const std::optional<QString> &gitHash);

QString shortVersion();
QString gitHash();
QString displayVersion();

} // namespace AppVersion
} // namespace tarvio
