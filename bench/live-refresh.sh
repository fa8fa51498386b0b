#!/usr/bin/env bash
# A live recording of TARVIO_BENCH_REFRESHES (default 10000) refreshes, HLS and then DASH, with
# FragmentDownloadEngine driven directly against a live stream that bench/live_refresh serves
# itself on 127.0.0.1: its list moves on by one segment at every request (a window of 5 segments
# whose URLs are 4096 characters long) and the engine refreshes without waiting. Prints the
# process's resident memory when a tenth of the refreshes is done and at the last one, the
# growth between them, the peak, and the most segments the recording remembered at once; every
# recording is checked (each segment once, in order). Aim: growth near 0 however many refreshes.
# TARVIO_BENCH_SMALL=1: 200 refreshes (what the tests run).
set -euo pipefail
build=${TARVIO_BUILD_DIR:?run through scripts/bench live-refresh}
[ "${TARVIO_BENCH_SMALL:-0}" = 1 ] && refreshes_default=200 || refreshes_default=10000
refreshes=${TARVIO_BENCH_REFRESHES:-$refreshes_default}
log=$(mktemp "${TMPDIR:-/tmp}/tarvio-bench-live-refresh.XXXXXX")
trap 'rm -f "$log"' EXIT
for format in hls dash; do
  # The engine's log goes to a file: a line or three per refresh.
  if ! "$build/bench/live_refresh" "$format" "$refreshes" 5 4096 2>"$log"; then
    tail -n 20 "$log" >&2
    exit 1
  fi
done
