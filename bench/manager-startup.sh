#!/usr/bin/env bash
# Start-up of the download manager with TARVIO_BENCH_TASKS (default 10000) stored tasks of mixed
# kinds, to a loaded list: prints the time and the memory (bench/manager_startup). Aim: under
# 0.5 s and under 150 MiB resident. TARVIO_BENCH_SMALL=1: 200 tasks (what the tests run).
set -euo pipefail
build=${TARVIO_BUILD_DIR:?run through scripts/bench manager-startup}
[ "${TARVIO_BENCH_SMALL:-0}" = 1 ] && tasks_default=200 || tasks_default=10000
exec "$build/bench/manager_startup" "${TARVIO_BENCH_TASKS:-$tasks_default}"
