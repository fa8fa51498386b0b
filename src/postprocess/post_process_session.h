#pragma once

#include "platform/http_client.h"

namespace tarvio::DownloadPostprocessPipeline {

// The HTTP client of the cover, subtitle and SponsorBlock fetches: one for the whole process,
// created on first use (exactly once, also when several threads ask first at the same time)
// and kept until the process ends. It keeps no cookies, cache or credentials; connections are
// reused between requests. Callers apply the proxy settings to each request
// (ProxyConfig::apply), so a changed proxy takes effect with the next request.
platform::HttpClient &sharedSession();

} // namespace tarvio::DownloadPostprocessPipeline
