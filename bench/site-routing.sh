#!/usr/bin/env bash
# Routing of page URLs among the routes of a site manifest with 100, 1,000 and 9,000 routes (the
# route limit of a manifest is 1,000; 9,000 is about what its size limit would let through),
# through the site registry (bench/site_routing): the time to make the site and the time per URL.
# Aim: time per URL linear in the routes, under a millisecond at 1,000. TARVIO_BENCH_SMALL=1:
# three rounds (what the tests run).
set -euo pipefail
build=${TARVIO_BUILD_DIR:?run through scripts/bench site-routing}
[ "${TARVIO_BENCH_SMALL:-0}" = 1 ] && rounds=3 || rounds=200
exec "$build/bench/site_routing" "$rounds" 100 1000 9000
