#!/usr/bin/env bash
# Whole-download throughput of platform::HttpClient beside curl, both fetching from a local
# nginx (its own configuration in a temporary folder, sendfile on) on 127.0.0.1. Fetches a large
# file (TARVIO_BENCH_MIB, default 1024 MiB) and a 64 MiB one to show that memory stays flat, each
# the best of TARVIO_BENCH_ROUNDS (default 3) runs. The last line is ratio=<ours/curl>.
# TARVIO_BENCH_SMALL=1: 4 MiB and 2 MiB, one run each (what the tests run).
set -euo pipefail

build=${TARVIO_BUILD_DIR:?run through scripts/bench http-client}
fetch="$build/bench/http_client_fetch"
small=${TARVIO_BENCH_SMALL:-0}
if [ "$small" = 1 ]; then big_default=4 small_mib=2 rounds_default=1; else big_default=1024 small_mib=64 rounds_default=3; fi
big_mib=${TARVIO_BENCH_MIB:-$big_default}
rounds=${TARVIO_BENCH_ROUNDS:-$rounds_default}

source "$(dirname "$0")/lib.sh"
bench_setup http
port=$(bench_free_port)

mkdir -p "$work/www" "$work/tmp"
echo "generating ${big_mib} MiB and ${small_mib} MiB files in $work" >&2
head -c "$((big_mib * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"
head -c "$((small_mib * 1024 * 1024))" /dev/urandom >"$work/www/small.bin"

bench_start_nginx "$port"

# best_of NAME URL: prints "<MiB/s> <max RSS KiB>" of the fastest of $rounds runs.
best_ours() {
  local best=0 rss=0 line rate
  for _ in $(seq "$rounds"); do
    line=$("$fetch" "$1" /dev/null)
    rate=$(sed -n 's/.*mib_per_s=\([0-9.]*\).*/\1/p' <<<"$line")
    if awk -v a="$rate" -v b="$best" 'BEGIN { exit !(a > b) }'; then best=$rate; fi
    rss=$(sed -n 's/.*max_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
  done
  echo "$best $rss"
}
best_curl() {
  local best=0 line rate
  for _ in $(seq "$rounds"); do
    line=$(curl -s -o /dev/null -w '%{size_download} %{time_total}' "$1")
    rate=$(awk -v l="$line" 'BEGIN { split(l, f, " "); printf "%.1f", f[1] / f[2] / 1048576 }')
    if awk -v a="$rate" -v b="$best" 'BEGIN { exit !(a > b) }'; then best=$rate; fi
  done
  echo "$best"
}

base="http://127.0.0.1:$port"
read -r ours_small rss_small < <(best_ours "$base/small.bin")
read -r ours_big rss_big < <(best_ours "$base/big.bin")
curl_big=$(best_curl "$base/big.bin")

echo "ours ${small_mib} MiB: ${ours_small} MiB/s, max RSS ${rss_small} KiB"
echo "ours ${big_mib} MiB: ${ours_big} MiB/s, max RSS ${rss_big} KiB"
echo "curl ${big_mib} MiB: ${curl_big} MiB/s"
awk -v a="$ours_big" -v b="$curl_big" 'BEGIN { printf "ratio=%.2f\n", a / b }'
