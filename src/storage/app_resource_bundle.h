#pragma once

#include <QString>
#include <QStringList>

namespace tarvio {

// The application's resources folder: `Bin/` (the tools that ship with the application),
// `Plugins/`, `SiteManifests/` and the string tables (`<language>.lproj/Localizable.json`).
//
// Looked up once per process (thread-safe), first folder that exists wins:
//   1. $TARVIO_RESOURCE_DIR, when set;
//   2. <executable dir>/../share/tarvio (installed trees and the build tree alike).
// No folder of the build that made the binary is ever looked at: a binary copied elsewhere
// must not run tools out of a build tree that other users may be able to write to.
// When none exists the last candidate is used anyway (and the log says so), so that a missing
// folder shows up as missing tools and texts rather than a crash.
namespace AppResourceBundle {

QString resourcesFolder();
QString binFolder();            // resourcesFolder() + "/Bin"
QString pluginsFolder();        // resourcesFolder() + "/Plugins"
QString siteManifestsFolder();  // resourcesFolder() + "/SiteManifests"

// The folders tried, in order (the first may be missing when the variable is unset).
QStringList candidateFolders();

// Forgets the resolved folder; the next call looks it up again.
void resetForTesting();

} // namespace AppResourceBundle
} // namespace tarvio
