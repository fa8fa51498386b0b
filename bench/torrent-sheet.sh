#!/usr/bin/env bash
# The torrent file sheet handed a torrent of TARVIO_BENCH_FILES (default 100000) one-byte files:
# prints the time until the list is shown, the main thread's longest stall meanwhile and the
# process's peak memory (bench/torrent_sheet). Aim: shown within 2 s, under 300 MB.
# TARVIO_BENCH_SMALL=1: 5000 files (what the tests run; still read off the main thread).
set -euo pipefail
build=${TARVIO_BUILD_DIR:?run through scripts/bench torrent-sheet}
[ "${TARVIO_BENCH_SMALL:-0}" = 1 ] && files_default=5000 || files_default=100000
exec "$build/bench/torrent_sheet" "${TARVIO_BENCH_FILES:-$files_default}"
