#!/usr/bin/env bash
# Whole downloads with DownloadEngine (bench/engine_fetch) beside curl and aria2c, all fetching
# from a local nginx on 127.0.0.1 (its own configuration in a temporary folder): a large plain
# file (TARVIO_BENCH_MIB, default 512 MiB) and a 64 MiB file behind a per-connection limit_rate
# (TARVIO_BENCH_RATE, default 4m). Each figure is the best of TARVIO_BENCH_ROUNDS (default 2)
# runs, and the share of its own speed limit the engine reaches. Every download is checked
# against the source's SHA-256. The last line is
# ratio=<ours/best peer> for the throttled file with 5 connections. Before it, the CPU time
# (user + system) each tool spends per GiB of the large file: ours and aria2c with
# TARVIO_BENCH_CPU_CONNECTIONS (default 16) connections, curl with one, each the median of
# TARVIO_BENCH_CPU_ROUNDS (default 3) runs, with the wall time of that run beside it.
# TARVIO_BENCH_SMALL=1: 4 MiB and a throttled 2 MiB file, one run each (what the tests run).
set -euo pipefail

build=${TARVIO_BUILD_DIR:?run through scripts/bench http-engine}
fetch="$build/bench/engine_fetch"
small=${TARVIO_BENCH_SMALL:-0}
if [ "$small" = 1 ]; then big_default=4 small_mib=2 rounds_default=1; else big_default=512 small_mib=64 rounds_default=2; fi
big_mib=${TARVIO_BENCH_MIB:-$big_default}
rate=${TARVIO_BENCH_RATE:-4m}
rounds=${TARVIO_BENCH_ROUNDS:-$rounds_default}
cpu_connections=${TARVIO_BENCH_CPU_CONNECTIONS:-16}
if [ "$small" = 1 ]; then cpu_rounds_default=1; else cpu_rounds_default=3; fi
cpu_rounds=${TARVIO_BENCH_CPU_ROUNDS:-$cpu_rounds_default}

source "$(dirname "$0")/lib.sh"
bench_setup engine
port=$(bench_free_port)

mkdir -p "$work/www/throttled" "$work/tmp" "$work/out"
echo "generating ${big_mib} MiB and ${small_mib} MiB files in $work" >&2
head -c "$((big_mib * 1024 * 1024))" /dev/urandom >"$work/www/big.bin"
head -c "$((small_mib * 1024 * 1024))" /dev/urandom >"$work/www/throttled/small.bin"
sha_big=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
sha_small=$(sha256sum "$work/www/throttled/small.bin" | cut -d' ' -f1)

bench_start_nginx "$port" "location /throttled/ { limit_rate $rate; }"

now() { date +%s.%N; }
better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
mib_per_s() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.1f", bytes / s / 1048576 }'; }
check_sha() {
  local got=$1 want=$2 who=$3
  [ "$got" = "$want" ] || { echo "$who: wrong SHA-256 ($got, want $want)" >&2; exit 1; }
}

# ours URL SHA CONNECTIONS: "<MiB/s> <max RSS KiB>" of the best run.
ours() {
  local best=0 rss=0 line r
  for _ in $(seq "$rounds"); do
    line=$("$fetch" "$1" "$work/out/ours.bin" --connections "$3")
    check_sha "$(sed -n 's/.*sha256=\([0-9a-f]*\).*/\1/p' <<<"$line")" "$2" "ours"
    r=$(sed -n 's/.*mib_per_s=\([0-9.]*\).*/\1/p' <<<"$line")
    if better "$r" "$best"; then best=$r; fi
    rss=$(sed -n 's/.*max_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
    rm -f "$work/out/ours.bin"
  done
  echo "$best $rss"
}
curl_rate() {
  local best=0 start end r size
  for _ in $(seq "$rounds"); do
    start=$(now)
    curl -s -o "$work/out/curl.bin" "$1"
    end=$(now)
    check_sha "$(sha256sum "$work/out/curl.bin" | cut -d' ' -f1)" "$2" "curl"
    size=$(stat -c %s "$work/out/curl.bin")
    r=$(mib_per_s "$size" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
    if better "$r" "$best"; then best=$r; fi
    rm -f "$work/out/curl.bin"
  done
  echo "$best"
}
aria2_rate() {
  local best=0 start end r size
  for _ in $(seq "$rounds"); do
    start=$(now)
    aria2c --no-conf --enable-dht=false --bt-enable-lpd=false --enable-peer-exchange=false \
      -x "$3" -s "$3" -k 1M --file-allocation=none --allow-overwrite=true --auto-file-renaming=false \
      --summary-interval=0 --console-log-level=error -q -d "$work/out" -o aria2.bin "$1"
    end=$(now)
    check_sha "$(sha256sum "$work/out/aria2.bin" | cut -d' ' -f1)" "$2" "aria2c"
    size=$(stat -c %s "$work/out/aria2.bin")
    r=$(mib_per_s "$size" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
    if better "$r" "$best"; then best=$r; fi
    rm -f "$work/out/aria2.bin"
  done
  echo "$best"
}

base="http://127.0.0.1:$port"
read -r ours_big1 rss_big1 < <(ours "$base/big.bin" "$sha_big" 1)
read -r ours_big5 rss_big5 < <(ours "$base/big.bin" "$sha_big" 5)
curl_big=$(curl_rate "$base/big.bin" "$sha_big")
aria_big=$(aria2_rate "$base/big.bin" "$sha_big" 5)
echo "plain ${big_mib} MiB: ours 1 conn ${ours_big1} MiB/s (max RSS ${rss_big1} KiB), ours 5 conn ${ours_big5} MiB/s (max RSS ${rss_big5} KiB), curl ${curl_big} MiB/s, aria2c -x5 ${aria_big} MiB/s"
awk -v a="$ours_big1" -v b="$curl_big" 'BEGIN { printf "plain: ours 1 conn / curl = %.2f\n", a / b }'

# CPU per GiB. cpu_run OUT CMD...: runs CMD with its standard output in OUT and prints
# "<CPU seconds> <wall seconds>" (the CPU time of CMD and everything it started, from the
# shell's own account of its children).
cpu_run() {
  local out=$1 start end
  shift
  start=$(now)
  local times_line
  times_line=$( ( "$@" >"$out"; times ) | tail -n1)
  end=$(now)
  awk -v t="$times_line" -v a="$start" -v b="$end" 'BEGIN {
    n = split(t, f, " "); cpu = 0
    for (i = 1; i <= n; i++) { split(f[i], p, "m"); sub("s", "", p[2]); cpu += p[1] * 60 + p[2] }
    printf "%.3f %.3f\n", cpu, b - a }'
}
# cpu_median WHO: "<CPU seconds per GiB> <wall seconds>" of the median run of WHO on the large file.
cpu_median() {
  local who=$1 runs=() cpu wall
  for _ in $(seq "$cpu_rounds"); do
    case $who in
      ours)
        read -r cpu wall < <(cpu_run "$work/out/cpu.line" "$fetch" "$base/big.bin" "$work/out/cpu.bin" \
          --connections "$cpu_connections")
        check_sha "$(sed -n 's/.*sha256=\([0-9a-f]*\).*/\1/p' "$work/out/cpu.line")" "$sha_big" "ours"
        ;;
      aria2c)
        read -r cpu wall < <(cpu_run /dev/null aria2c --no-conf --enable-dht=false --bt-enable-lpd=false \
          --enable-peer-exchange=false -x "$cpu_connections" -s "$cpu_connections" -k 1M --file-allocation=none \
          --allow-overwrite=true --auto-file-renaming=false --summary-interval=0 --console-log-level=error -q \
          -d "$work/out" -o cpu.bin "$base/big.bin")
        check_sha "$(sha256sum "$work/out/cpu.bin" | cut -d' ' -f1)" "$sha_big" "aria2c"
        ;;
      curl)
        read -r cpu wall < <(cpu_run /dev/null curl -s -o "$work/out/cpu.bin" "$base/big.bin")
        check_sha "$(sha256sum "$work/out/cpu.bin" | cut -d' ' -f1)" "$sha_big" "curl"
        ;;
    esac
    rm -f "$work/out/cpu.bin" "$work/out/cpu.line"
    runs+=("$(awk -v c="$cpu" -v m="$big_mib" 'BEGIN { printf "%.3f", c * 1024 / m }') $wall")
  done
  printf '%s\n' "${runs[@]}" | sort -n | sed -n "$(( (cpu_rounds + 1) / 2 ))p"
}
read -r cpu_ours wall_ours < <(cpu_median ours)
read -r cpu_aria wall_aria < <(cpu_median aria2c)
read -r cpu_curl wall_curl < <(cpu_median curl)
echo "CPU per GiB, ${big_mib} MiB (median of ${cpu_rounds}, load $(cut -d' ' -f1-3 /proc/loadavg)):"
printf '  %-16s %6.2f s/GiB  (wall %.2f s)\n' "ours -N${cpu_connections}" "$cpu_ours" "$wall_ours" \
  "aria2c -x${cpu_connections}" "$cpu_aria" "$wall_aria" "curl" "$cpu_curl" "$wall_curl"
awk -v a="$cpu_ours" -v b="$cpu_aria" 'BEGIN { printf "cpu: ours / aria2c = %.2f\n", a / b }'

# Our own speed limit, set at a quarter of the small file a second on the unthrottled copy: the
# goal is at least 0.6 of the limit (the tests check only that it is never exceeded).
cp "$work/www/throttled/small.bin" "$work/www/limited.bin"
limit=$((small_mib * 1024 * 1024 / 4))
line=$("$fetch" "$base/limited.bin" "$work/out/limited.bin" --connections 1 --speed-limit "$limit")
check_sha "$(sed -n 's/.*sha256=\([0-9a-f]*\).*/\1/p' <<<"$line")" "$sha_small" "ours (limited)"
limited_s=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$line")
limited_bytes=$(sed -n 's/^bytes=\([0-9]*\).*/\1/p' <<<"$line")
rm -f "$work/out/limited.bin"
awk -v b="$limited_bytes" -v s="$limited_s" -v l="$limit" \
  'BEGIN { printf "speed limit %d B/s: ours %.0f B/s = %.2f of the limit (goal >= 0.6)\n", l, b / s, b / s / l }'

read -r ours_thr rss_thr < <(ours "$base/throttled/small.bin" "$sha_small" 5)
aria_thr=$(aria2_rate "$base/throttled/small.bin" "$sha_small" 5)
curl_thr=$(curl_rate "$base/throttled/small.bin" "$sha_small")
echo "throttled ${small_mib} MiB at ${rate}/connection: ours 5 conn ${ours_thr} MiB/s (max RSS ${rss_thr} KiB), aria2c -x5 ${aria_thr} MiB/s, curl ${curl_thr} MiB/s"
best_peer=$aria_thr
if better "$curl_thr" "$best_peer"; then best_peer=$curl_thr; fi
awk -v a="$ours_thr" -v b="$best_peer" 'BEGIN { printf "ratio=%.2f\n", a / b }'
