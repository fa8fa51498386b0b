#!/usr/bin/env bash
# A collection of TARVIO_BENCH_ENTRIES (default 500000) entries, some 53 MB of extractor answer:
# 1. bench/collection_sheet: the answer mapped to a plan, then the collection sheet shown and
#    scrolled (time until shown, peak memory). Aims: shown within 2 s, under 300 MB.
# 2. tarvio-parse on the same answer, given by a stand-in extractor that prints it for a page of
#    a site manifest without a preview limit: wall time and peak memory
#    ("parse: seconds=<s> peak_mib=<m> entries=<n>").
# TARVIO_BENCH_SMALL=1: 2000 entries (what the tests run).
set -euo pipefail
build=${TARVIO_BUILD_DIR:?run through scripts/bench collection-sheet}
source "$(dirname "$0")/lib.sh"
[ "${TARVIO_BENCH_SMALL:-0}" = 1 ] && entries_default=2000 || entries_default=500000
entries=${TARVIO_BENCH_ENTRIES:-$entries_default}

"$build/bench/collection_sheet" "$entries"

bench_setup collection-sheet
"$build/bench/collection_sheet" --answer "$work/answer.json" "$entries"
# The resources of this build, with an extractor that answers with the file whatever it is asked.
mkdir -p "$work/resources" "$work/home" "$work/config" "$work/data" "$work/cache"
for item in "$build/share/tarvio/"*; do
  [ "$(basename "$item")" = Bin ] || ln -s "$item" "$work/resources/"
done
mkdir -p "$work/resources/Bin"
cat >"$work/resources/Bin/tarvio_helper" <<HELPER
#!/bin/sh
[ "\$1" = "--version" ] && { echo 2099.01.01; exit 0; }
exec cat "$work/answer.json"
HELPER
chmod +x "$work/resources/Bin/tarvio_helper"
# A site of the user's that hands its pages to the extractor, with no preview limit of its own.
mkdir -p "$work/data/Tarvio/Plugins"
cat >"$work/data/Tarvio/Plugins/longlists.tarvio-plugin.json" <<'MANIFEST'
{"siteKey": "longlists", "displayName": "Long lists",
 "routes": [{"routeKey": "list", "domains": ["127.0.0.1"], "pathPrefixes": ["/lists/"], "priority": 10}]}
MANIFEST

/usr/bin/time -f "%e %M" -o "$work/time.txt" \
  env HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
  TARVIO_RESOURCE_DIR="$work/resources" \
  "$build/bin/tarvio-parse" "http://127.0.0.1/lists/long" >"$work/parsed.json" 2>"$work/parse.err" || {
  echo "tarvio-parse failed:" >&2
  cat "$work/parse.err" >&2
  exit 1
}
read -r seconds peak_kib <"$work/time.txt"
parsed=$(grep -c '"url"' "$work/parsed.json" || true)
awk -v s="$seconds" -v k="$peak_kib" -v n="$parsed" 'BEGIN { printf "parse: seconds=%.2f peak_mib=%.1f entries=%d\n", s, k / 1024, n }'
