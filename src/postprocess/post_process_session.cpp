/*
 * Hands out one HTTP client, held as a function-local static.
 */
#include "postprocess/post_process_session.h"

namespace tarvio::DownloadPostprocessPipeline {

platform::HttpClient &sharedSession() {
    static platform::HttpClient client;
    return client;
}

} // namespace tarvio::DownloadPostprocessPipeline
