#pragma once

#include "sites/site_execution_policy.h"

namespace tarvio {

// The execution policy of every handler that parses through the external extractor: kind
// "tarvio_helper.bridge.typed", never inheriting the client hint on a redirect.
class YTDLPBridgeSiteExecutionPolicy final : public SiteExecutionPolicy {
public:
    YTDLPBridgeSiteExecutionPolicy(QString siteKey, bool supportsCollections)
        : m_siteKey(std::move(siteKey)), m_supportsCollections(supportsCollections) {}

    [[nodiscard]] QString siteKey() const override { return m_siteKey; }
    [[nodiscard]] QString kind() const override { return QStringLiteral("tarvio_helper.bridge.typed"); }
    [[nodiscard]] bool inheritsGlobalClientHintOnRebind() const override { return false; }
    [[nodiscard]] bool supportsCollections() const { return m_supportsCollections; }

    // Ignores the hint. Extractor options: flat collection preview and collection import both
    // equal to supportsCollections(), a preview limit of 50 entries when collections are
    // supported, nothing else set; policy {siteKey, standard, those options as JSON text}.
    [[nodiscard]] DownloadParsePolicy
    buildParsePolicy(const std::optional<QString> &preferredClientHint) const override;

private:
    QString m_siteKey;
    bool m_supportsCollections = false;
};

} // namespace tarvio
