#!/usr/bin/env bash
# The window on TARVIO_BENCH_TASKS (default 10000) stored tasks, to a shown list scrolled from
# top to bottom and back: prints the time and the memory (bench/ui_startup). Aim: under 1 s.
set -euo pipefail
build=${TARVIO_BUILD_DIR:?run through scripts/bench ui-startup}
exec "$build/bench/ui_startup" "${TARVIO_BENCH_TASKS:-10000}"
