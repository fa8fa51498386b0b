#pragma once

// What the manager's own files see of the engines it drives: kept out of download_manager.h so
// that the views, which include only that, never compile against an engine.
#include "engines/direct_http_file_metadata_resolver.h"
#include "engines/download_engine.h"
#include "engines/external_download_engine.h"
#include "engines/fragment_download_engine.h"
#include "manager/state/download_manager_options.h"
#include "manager/run/engine_event_relay.h"
#include "manager/records/task_failure_reasons.h"
#include "torrent/aria2c_rpc_downloader.h"
