#!/usr/bin/env bash
# check-small.sh SCRIPT PATTERN: runs a benchmark script (in the small mode the caller set) and
# passes when it succeeds and a line of its standard output matches PATTERN (an extended
# regular expression). Used by the tests; the figures themselves are never judged.
set -uo pipefail
script=${1:?usage: check-small.sh SCRIPT PATTERN}
pattern=${2:?usage: check-small.sh SCRIPT PATTERN}
out=$(mktemp "${TMPDIR:-/tmp}/tarvio-bench-out.XXXXXX")
trap 'rm -f "$out"' EXIT
bash "$script" >"$out"
status=$?
cat "$out"
if [ "$status" -ne 0 ]; then
  echo "$(basename "$script") ended with status $status" >&2
  exit 1
fi
if ! grep -Eq -- "$pattern" "$out"; then
  echo "$(basename "$script") printed no line matching: $pattern" >&2
  exit 1
fi
