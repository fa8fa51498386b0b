/*
 * Derives the collection options of a bridge-parsed site from the single flag given to the
 * constructor.
 */
#include "sites/ytdlp_bridge_site_execution_policy.h"

namespace tarvio {

DownloadParsePolicy
YTDLPBridgeSiteExecutionPolicy::buildParsePolicy(const std::optional<QString> & /*preferredClientHint*/) const {
    YTDLPBridgeSiteParseOptions options;
    options.preferFlatCollectionPreview = m_supportsCollections;
    options.allowCollectionImport = m_supportsCollections;
    // Without collections the limit keeps the default of YTDLPBridgeSiteParseOptions.
    if (m_supportsCollections)
        options.collectionPreviewEntryLimit = 50;
    return makeDownloadParsePolicy(m_siteKey, DownloadParseMode::standard, options);
}

} // namespace tarvio
