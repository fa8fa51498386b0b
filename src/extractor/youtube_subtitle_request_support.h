#pragma once

#include "storage/download_request_profile.h"

#include <QMap>
#include <QString>

#include <optional>

namespace tarvio {
struct SubtitleTrack;
}

// How a YouTube subtitle track is fetched. The site serves one track in several formats from a
// single timed-text address, chosen by the query item "fmt"; these stateless operations force
// the wanted format into the address and build the request profile the subtitle download uses.
// All of them are pure and may be called from any thread.
namespace tarvio::YouTubeSubtitleRequestSupport {

// The address to request and the file extension (format) that the address asks for.
struct ResolvedTarget {
    QString url;
    QString ext;
    friend bool operator==(const ResolvedTarget &, const ResolvedTarget &) = default;
};

// The fixed headers of every subtitle request: "Accept-Encoding: identity", and "Origin" /
// "Referer" naming the site's web origin (the latter with a trailing "/").
const QMap<QString, QString> &subtitleHeaders();

// The desktop Safari user agent subtitle requests are sent with.
QString subtitleUserAgent();

// Picks the extension and forces it into `url` as the query item "fmt".
//
// The extension is the preferred one, else the stated one (`originalExt`, what the source names
// the file's format), else "vtt"; both are trimmed of white space first, letter case is kept.
// For a URL that parses, every "fmt" item is removed (the other items keep their order and
// their encoding) and "fmt=<ext>" is appended to the query; the fragment stays last. Text that
// does not parse as a URL is returned unchanged when it already carries the item "fmt=<ext>";
// otherwise "fmt=<ext>" is appended after "&" (text with a "?") or "?" (text without). The
// extension is percent-encoded where it goes into the URL, so it cannot add query items of its
// own. Never fails.
ResolvedTarget resolveTarget(const QString &url, const std::optional<QString> &originalExt,
                             const QString &preferredExt);

// The target of a track: its preferred variant's URL, with the variant's extension as the
// stated one; for a track without variants its base URL, with `preferredExt` as the stated one.
ResolvedTarget resolveTarget(const SubtitleTrack &track, const QString &preferredExt);

// The profile a subtitle is downloaded with: the URL, source site "youtube", protocol "https",
// subtitleHeaders(), site-scoped cookies and subtitleUserAgent(); no site context, no tuning.
// Nothing for an empty URL. The extractor source id does not change the profile.
std::optional<DownloadRequestProfile> buildRequestProfile(const QString &url,
                                                          const std::optional<QString> &extractorSourceId = {});

} // namespace tarvio::YouTubeSubtitleRequestSupport
