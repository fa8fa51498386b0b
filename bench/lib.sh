# Shared by the whole-download benchmarks: a temporary work folder removed on exit (with the
# nginx started in it), and a free port on 127.0.0.1.

# bench_setup NAME: sets $work to a new temporary folder and arranges the clean-up.
bench_setup() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarvio-bench-$1.XXXXXX")
  nginx_pid=""
  trap bench_cleanup EXIT
}

bench_cleanup() {
  if [ -n "${nginx_pid:-}" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

port_is_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# bench_free_port: prints a port on 127.0.0.1 that nothing listens on.
bench_free_port() {
  local candidate
  for candidate in $(shuf -i 20000-60000 -n 50); do
    if ! port_is_open "$candidate"; then echo "$candidate"; return 0; fi
  done
  echo "no free port" >&2
  return 1
}
