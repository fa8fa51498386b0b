#pragma once

#include "extractor/host_rule_site_handler.h"

#include <QDateTime>

namespace tarvio {

// Bilibili: videos, bangumi episodes (offered as collections), the embedded player and short
// links, parsed through the external extractor. Its stream URLs carry their own expiry time,
// and a stored partial download whose total size no longer matches the stream is discarded.
// Immutable; construct once and share.
class BilibiliHandler final : public HostRuleSiteHandler {
public:
    explicit BilibiliHandler(YTDLPBridgeEnvironment bridge);

    // Asks for a login unless the bridge environment's cookie store holds an unexpired session
    // with "SESSDATA" (see shouldPromptForSiteLogin); the cookies passed in are not consulted.
    [[nodiscard]] bool shouldPromptForLogin(const CookieMap &cookies) const override;

    using VideoSiteHandler::isStreamUrlExpired;
    // The first query item named exactly "deadline", when its value is a number of seconds
    // since 1970, decides: expired once `now` has reached it. Without a usable "deadline", the
    // first "expire" item decides the same way. Unreadable text, no query, or neither item
    // usable: not expired.
    [[nodiscard]] bool isStreamUrlExpired(const QString &url, const QDateTime &now) const override;

    // True exactly when both sizes are positive and differ; the URL plays no part.
    [[nodiscard]] bool shouldClearMismatchedResumeState(const QString &downloadUrl, qint64 storedTotalSize,
                                                        qint64 expectedSize) const override;
};

} // namespace tarvio
