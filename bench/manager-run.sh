#!/usr/bin/env bash
# Whole downloads through the download manager beside aria2c: TARVIO_BENCH_TASKS (default 50)
# direct-file tasks of TARVIO_BENCH_MIB (default 20; 1 shows the fixed cost of a task) MiB each,
# from a local nginx on 127.0.0.1. Ours: all added at once and run by the scheduler, 3 at a time,
# to completed, stored tasks (bench/manager_run), with the total time, the throughput and the
# main thread's busiest second (its CPU time within one wall-clock second: progress handling
# must not load it). aria2c: the same list with as many downloads at once (-j). Both results are
# checked against the source's SHA-256. The last line is ratio=<aria2c's seconds / ours>.
set -euo pipefail

build=${TARVIO_BUILD_DIR:?run through scripts/bench manager-run}
tasks=${TARVIO_BENCH_TASKS:-50}
mib=${TARVIO_BENCH_MIB:-20}
# The manager's queue runs this many tasks at once; aria2c gets the same number.
at_once=3

source "$(dirname "$0")/lib.sh"
bench_setup manager-run
port=$(bench_free_port)

mkdir -p "$work/www" "$work/tmp" "$work/aria2"
echo "generating a ${mib} MiB file in $work" >&2
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/www/source.bin"
for i in $(seq "$tasks"); do ln "$work/www/source.bin" "$work/www/file-$i.bin"; done
sha=$(sha256sum "$work/www/source.bin" | cut -d' ' -f1)

bench_start_nginx "$port"
base="http://127.0.0.1:$port"

line=$("$build/bench/manager_run" "$base" "$tasks" "$((mib * 1024 * 1024))" "$sha" "$work/run")
echo "ours: $line"
ours=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$line" | head -n 1)

for i in $(seq "$tasks"); do echo "$base/file-$i.bin"; done >"$work/list"
start=$(date +%s.%N)
aria2c --no-conf --enable-dht=false --bt-enable-lpd=false --enable-peer-exchange=false \
  -j "$at_once" -i "$work/list" -d "$work/aria2" --file-allocation=none --allow-overwrite=true \
  --auto-file-renaming=false --summary-interval=0 --console-log-level=error -q
end=$(date +%s.%N)
for i in $(seq "$tasks"); do
  got=$(sha256sum "$work/aria2/file-$i.bin" | cut -d' ' -f1)
  [ "$got" = "$sha" ] || { echo "aria2c: file-$i.bin has the wrong SHA-256" >&2; exit 1; }
done
aria=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
echo "aria2c -j$at_once: tasks=$tasks seconds=$aria"
echo "$tasks x ${mib} MiB: ours ${ours} s, aria2c ${aria} s"
awk -v a="$aria" -v b="$ours" 'BEGIN { printf "ratio=%.2f\n", a / b }'
