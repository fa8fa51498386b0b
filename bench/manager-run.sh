#!/usr/bin/env bash
# Whole downloads through the download manager: TARVIO_BENCH_TASKS (default 50) direct-file
# tasks of TARVIO_BENCH_MIB (default 20) MiB each, from a local nginx on 127.0.0.1, all added at
# once and run by the scheduler to completed, post-processed and stored tasks
# (bench/manager_run). Prints the total time, the throughput and the main thread's busiest
# second (its CPU time within one wall-clock second): progress handling must not load it.
set -euo pipefail

build=${TARVIO_BUILD_DIR:?run through scripts/bench manager-run}
tasks=${TARVIO_BENCH_TASKS:-50}
mib=${TARVIO_BENCH_MIB:-20}

source "$(dirname "$0")/lib.sh"
bench_setup manager-run
port=$(bench_free_port)

mkdir -p "$work/www" "$work/tmp"
echo "generating a ${mib} MiB file in $work" >&2
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/www/source.bin"
for i in $(seq "$tasks"); do ln "$work/www/source.bin" "$work/www/file-$i.bin"; done
sha=$(sha256sum "$work/www/source.bin" | cut -d' ' -f1)

bench_start_nginx "$port"
"$build/bench/manager_run" "http://127.0.0.1:$port" "$tasks" "$((mib * 1024 * 1024))" "$sha" "$work/run"
