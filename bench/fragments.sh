#!/usr/bin/env bash
# Fragmented streams with FragmentDownloadEngine (bench/engine_fetch on an .m3u8 or .mpd URL)
# beside yt-dlp -N N and ffmpeg -i, all fetching the same fixtures from a local nginx on
# 127.0.0.1 in the same run. ffmpeg makes the fixtures from one generated clip
# (TARVIO_BENCH_SECONDS, default 240 s of 640x360 video at 25 fps with AAC audio, a key frame
# every 2 s): plain HLS, HLS with AES-128 and DASH (a video and an audio representation), all
# in 2-second fragments. Each figure is the best of TARVIO_BENCH_ROUNDS (default 2) runs with
# N = TARVIO_BENCH_CONNECTIONS (default 4) fragments at once. Every output is checked with
# ffprobe: its duration (within 1 s of the clip's), its video frame count (exactly the clip's)
# and an audio stream. "conns" is the number of TCP connections nginx accepted for the run
# (stub_status). One more run of ours is killed half-way and resumed with --resume.
# Then the same again behind a stand-in for a distant server (bench/delay_proxy in front of
# nginx), which answers every request TARVIO_BENCH_DELAY_MS (default 20) after it arrived and a
# new connection's first one a round trip later still: beside each figure of ours, the latency
# limit, the least a download can take there (the playlist or manifest on a new connection, then
# the fragments N at a time on N new connections: 2 + 1 + ceil(fragments / N) round trips, the
# audio and video of DASH side by side), and ours over that limit: for the whole task (wall/lim:
# from the start of the program until the output is complete and hashed, for DASH joined by
# the application's ffmpeg merge once both streams are in), for the time until the engine had written
# every stream (fetched/lim), and that time over the same round trips at what one of curl's takes
# there now (by_curl: a busy machine wakes the proxy late). TARVIO_BENCH_DELAY_MS=0 leaves the
# delayed runs out.
# The last line is ratio=<ours/best peer> of the throughput on plain HLS. TARVIO_BENCH_SMALL=1:
# an 8 s clip (4 fragments per stream), one run each (what the tests run).
set -euo pipefail

build=${TARVIO_BUILD_DIR:?run through scripts/bench fragments}
fetch="$build/bench/engine_fetch"
small=${TARVIO_BENCH_SMALL:-0}
if [ "$small" = 1 ]; then seconds_default=8 rounds_default=1; else seconds_default=240 rounds_default=2; fi
seconds=${TARVIO_BENCH_SECONDS:-$seconds_default}
rounds=${TARVIO_BENCH_ROUNDS:-$rounds_default}
n=${TARVIO_BENCH_CONNECTIONS:-4}
delay_ms=${TARVIO_BENCH_DELAY_MS:-20}
fps=25
frames=$((seconds * fps))

source "$(dirname "$0")/lib.sh"
bench_setup fragments
port=$(bench_free_port)
mkdir -p "$work/www/hls" "$work/www/hlsaes" "$work/www/dash" "$work/out" "$work/tmp"

quiet_ffmpeg() { ffmpeg -hide_banner -nostdin -loglevel error "$@"; }

echo "generating a ${seconds} s clip and its HLS, HLS AES-128 and DASH fixtures in $work" >&2
quiet_ffmpeg -f lavfi -i "testsrc2=size=640x360:rate=$fps" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t "$seconds" -c:v libx264 -preset ultrafast -x264-params "keyint=$((2 * fps)):min-keyint=$((2 * fps)):scenecut=0" \
  -pix_fmt yuv420p -c:a aac -b:a 128k -shortest "$work/clip.mp4"
quiet_ffmpeg -i "$work/clip.mp4" -c copy -f hls -hls_time 2 -hls_playlist_type vod \
  -hls_segment_filename "$work/www/hls/seg%04d.ts" "$work/www/hls/index.m3u8"
openssl rand 16 >"$work/www/hlsaes/key.bin"
printf 'key.bin\n%s\n' "$work/www/hlsaes/key.bin" >"$work/keyinfo"
quiet_ffmpeg -i "$work/clip.mp4" -c copy -f hls -hls_time 2 -hls_playlist_type vod -hls_key_info_file "$work/keyinfo" \
  -hls_segment_filename "$work/www/hlsaes/seg%04d.ts" "$work/www/hlsaes/index.m3u8"
quiet_ffmpeg -i "$work/clip.mp4" -c copy -f dash -seg_duration 2 -use_template 1 -use_timeline 1 \
  "$work/www/dash/manifest.mpd"

bench_start_nginx "$port" "location = /status { stub_status; }"
base="http://127.0.0.1:$port"

now() { date +%s.%N; }
better() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }
mib_per_s() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.1f", bytes / s / 1048576 }'; }
accepted() { curl -s "$base/status" | awk 'NR == 3 { print $1 }'; }

# check FILE WHO: the output plays as the clip does, or the benchmark stops.
check() {
  local file=$1 who=$2 duration video audio
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$file")
  # MPEG-TS lists its streams once more under the program: the first line counts.
  video=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$file" |
    sed -n '1p')
  audio=$(ffprobe -v error -select_streams a -show_entries stream=codec_type -of csv=p=0 "$file" | sed -n '1p')
  if ! awk -v d="$duration" -v s="$seconds" 'BEGIN { exit !(d - s < 1 && s - d < 1) }'; then
    echo "$who: duration $duration s, want $seconds s" >&2; exit 1
  fi
  [ "$video" = "$frames" ] || { echo "$who: $video video frames, want $frames" >&2; exit 1; }
  [ "$audio" = "audio" ] || { echo "$who: no audio stream" >&2; exit 1; }
}

# measure WHO URL EXT: runs the tool on URL $rounds times; prints "<MiB/s> <seconds> <conns>
# <RSS KiB> <fetched seconds>" of the best run (RSS and the time until every stream was written
# for ours only, else -).
measure() {
  local who=$1 url=$2 best=0 best_s=0 best_c=0 rss=- fetched=- best_f=- start end r size before file line
  for _ in $(seq "$rounds"); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    before=$(accepted)
    start=$(now)
    case $who in
      ours)
        file="$work/out/ours.${3:-ts}"
        line=$("$fetch" "$url" "$file" --connections "$n")
        rss=$(sed -n 's/.*max_rss_kib=\([0-9]*\).*/\1/p' <<<"$line")
        fetched=$(sed -n 's/.*fetched_seconds=\([0-9.]*\).*/\1/p' <<<"$line")
        ;;
      yt-dlp)
        yt-dlp --ignore-config --no-cache-dir -q --no-warnings --no-progress -N "$n" \
          -o "$work/out/ytdlp.%(ext)s" "$url" >/dev/null
        file=$(ls "$work"/out/ytdlp.* | head -n1)
        ;;
      ffmpeg)
        file="$work/out/ffmpeg.mkv"
        quiet_ffmpeg -i "$url" -map 0 -c copy "$file"
        ;;
    esac
    end=$(now)
    check "$file" "$who"
    size=$(stat -c %s "$file")
    r=$(mib_per_s "$size" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
    if better "$r" "$best"; then
      best=$r
      best_s=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
      best_c=$(( $(accepted) - before - 1 ))
      best_f=$fetched
    fi
  done
  echo "$best $best_s $best_c $rss $best_f"
}

fragments=$(grep -c '^seg' "$work/www/hls/index.m3u8")
printf '%-10s %-8s %9s %8s %6s %9s\n' fixture tool MiB/s seconds conns RSS_KiB
declare -A rate
for fixture in hls hlsaes dash; do
  case $fixture in
    hls | hlsaes) url="$base/$fixture/index.m3u8" ext=ts ;;
    dash) url="$base/dash/manifest.mpd" ext=mp4 ;;
  esac
  for who in ours yt-dlp ffmpeg; do
    result=$(measure "$who" "$url" "$ext")
    read -r r s c m _ <<<"$result"
    rate[$fixture.$who]=$r
    label=$who
    [ "$who" = ours ] && label="ours -N$n"
    [ "$who" = yt-dlp ] && label="yt-dlp -N$n"
    printf '%-10s %-12s %5s %8s %6s %9s\n' "$fixture" "$label" "$r" "$s" "$c" "$m"
  done
done
echo "($fragments fragments per stream, $frames video frames, N=$n)"

# Behind the delay: every tool again, and ours against the latency limit.
if [ "$delay_ms" -gt 0 ]; then
  proxy_out="$work/delay_proxy.out"
  "$build/bench/delay_proxy" "$port" "$delay_ms" >"$proxy_out" &
  proxy_pid=$!
  trap 'kill "$proxy_pid" 2>/dev/null || true; bench_cleanup' EXIT
  for _ in $(seq 100); do grep -q '^port=' "$proxy_out" && break; sleep 0.05; done
  delayed="http://127.0.0.1:$(sed -n 's/^port=//p' "$proxy_out")"
  dash_video=$(grep -c '^chunk-stream0-' <(ls "$work/www/dash"))
  dash_audio=$(grep -c '^chunk-stream1-' <(ls "$work/www/dash"))
  # Round trips: the list on a new connection (2), the fragments' connections (1), then the
  # fragments N at a time (with each DASH stream's initialization segment).
  rounds_for() { awk -v f="$1" -v n="$n" 'BEGIN { r = int(f / n); if (r * n < f) r++; print r + 3 }'; }
  # What a round trip costs on this machine now (a busy machine wakes the proxy late): 20 small
  # requests one after the other on one connection of curl.
  rtt_start=$(now)
  curl -s $(for _ in $(seq 20); do printf -- '-o /dev/null %s ' "$delayed/hls/index.m3u8"; done)
  rtt_ms=$(awk -v a="$rtt_start" -v b="$(now)" 'BEGIN { printf "%.1f", (b - a) * 1000 / 21 }')
  echo "behind a delay of ${delay_ms} ms per request (one more on a new connection); a round trip of curl takes ${rtt_ms} ms:"
  printf '%-10s %-12s %8s %8s %8s %9s %11s %9s\n' fixture tool seconds fetched limit wall/lim fetched/lim by_curl
  for fixture in hls hlsaes dash; do
    case $fixture in
      hls | hlsaes) url="$delayed/$fixture/index.m3u8" ext=ts trips=$(rounds_for "$fragments") ;;
      dash)
        url="$delayed/dash/manifest.mpd" ext=mp4
        most=$((dash_video > dash_audio ? dash_video : dash_audio))
        trips=$(rounds_for $((most + 1)))
        ;;
    esac
    limit=$(awk -v t="$trips" -v d="$delay_ms" 'BEGIN { printf "%.2f", t * d / 1000 }')
    # The same round trips at what curl's took.
    measured=$(awk -v t="$trips" -v d="$rtt_ms" 'BEGIN { printf "%.2f", t * d / 1000 }')
    # The small mode (the tests) leaves the peers out here.
    tools="ours yt-dlp ffmpeg"
    [ "$small" = 1 ] && tools=ours
    for who in $tools; do
      read -r _ s _ _ f <<<"$(measure "$who" "$url" "$ext")"
      label=$who
      [ "$who" = ours ] && label="ours -N$n"
      [ "$who" = yt-dlp ] && label="yt-dlp -N$n"
      if [ "$who" = ours ]; then
        printf '%-10s %-12s %8s %8s %8s %9s %11s %9s\n' "$fixture" "$label" "$s" "$f" "$limit" \
          "$(awk -v a="$s" -v b="$limit" 'BEGIN { printf "%.2f", a / b }')" \
          "$(awk -v a="$f" -v b="$limit" 'BEGIN { printf "%.2f", a / b }')" \
          "$(awk -v a="$f" -v b="$measured" 'BEGIN { printf "%.2f", a / b }')"
      else
        printf '%-10s %-12s %8s %8s %8s %9s %11s %9s\n' "$fixture" "$label" "$s" - "$limit" \
          "$(awk -v a="$s" -v b="$limit" 'BEGIN { printf "%.2f", a / b }')" - -
      fi
    done
  done
  echo "(limit: $(rounds_for "$fragments") round trips for HLS, $trips for DASH, of ${delay_ms} ms; wall/lim: the whole"
  echo " task; by_curl: fetched over the same round trips at the ${rtt_ms} ms that curl's took)"
fi

# Killed half-way and resumed: the same output as an uninterrupted run.
rm -rf "$work/out" && mkdir -p "$work/out"
resumed="$work/out/resumed.ts"
"$fetch" "$base/hls/index.m3u8" "$resumed" --connections "$n" --resume >/dev/null 2>&1 &
victim=$!
half=$(( $(du -sb "$work/www/hls" | cut -f1) / 2 ))
for _ in $(seq 600); do
  [ "$(stat -c %s "$resumed.part" 2>/dev/null || echo 0)" -ge "$half" ] && break
  kill -0 "$victim" 2>/dev/null || break
  sleep 0.01
done
kill -KILL "$victim" 2>/dev/null || true
wait "$victim" 2>/dev/null || true
line=$("$fetch" "$base/hls/index.m3u8" "$resumed" --connections "$n" --resume)
check "$resumed" "ours killed and resumed"
echo "hls killed half-way, then --resume went on from $(sed -n 's/.*resumed_from=\([0-9]*\).*/\1/p' <<<"$line") bytes: output checked"

best_peer=${rate[hls.yt-dlp]}
if better "${rate[hls.ffmpeg]}" "$best_peer"; then best_peer=${rate[hls.ffmpeg]}; fi
awk -v a="${rate[hls.ours]}" -v b="$best_peer" 'BEGIN { printf "ratio=%.2f\n", a / b }'
