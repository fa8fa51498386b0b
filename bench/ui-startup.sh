#!/usr/bin/env bash
# The window on TARVIO_BENCH_TASKS (default 10000) stored tasks, to a shown list scrolled from
# top to bottom and back: prints the time and the memory (bench/ui_startup). Aim: under 1 s.
# TARVIO_BENCH_SMALL=1: 200 tasks (what the tests run).
set -euo pipefail
build=${TARVIO_BUILD_DIR:?run through scripts/bench ui-startup}
[ "${TARVIO_BENCH_SMALL:-0}" = 1 ] && tasks_default=200 || tasks_default=10000
exec "$build/bench/ui_startup" "${TARVIO_BENCH_TASKS:-$tasks_default}"
