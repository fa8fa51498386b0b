#pragma once

#include "engines/fragment_error.h"
#include "platform/http_client.h"

#include <QString>

#include <expected>

namespace tarvio {

namespace platform {
class CancellationToken;
}

// The most bytes a playlist or manifest (HLS or DASH) may have, wherever one is read: before a
// download by the engine chooser, during one by the fragment engine's live refreshes. Far beyond
// any real one; a larger or endless answer is refused, so reading one never holds more than this.
inline constexpr qint64 kMaxManifestBytes = qint64(64) << 20;

// Why a playlist or manifest could not be read.
struct ManifestReadFailure {
    // httpError (with the status) for an answer outside 2xx, manifestTooLarge for one over
    // kMaxManifestBytes, a ManifestError (notUtf8) for a body that is not UTF-8, the client's
    // TransferError for a transfer that failed (a cancelled one included).
    FragmentFailure error;
    // The status of the last answer; 0 when none arrived.
    int status = 0;

    [[nodiscard]] bool isTooLarge() const;
    // The server answered 2xx, offering its body as the playlist, and the body could not be
    // read whole: too large, endless, cut off or stalled.
    [[nodiscard]] bool answeredButUnreadable() const;
};

// Runs `request`, a GET of a playlist or manifest, with `client` and gives the body as text.
// `hooks` may carry the caller's redirect rule; its response-head and data hooks are the
// reader's own. Holds at most kMaxManifestBytes of the body: an answer whose Content-Length is
// larger is refused at its head, and one that grows past it is cut off there. `fragmentIndex`
// goes into an httpError. Blocks the calling thread; cancelling `cancel` (may be null) ends the
// request promptly.
[[nodiscard]] std::expected<QString, ManifestReadFailure>
readManifestText(platform::HttpClient &client, const platform::HttpRequest &request, platform::HttpHooks hooks,
                 const platform::CancellationToken *cancel = nullptr, int fragmentIndex = 0);

} // namespace tarvio
