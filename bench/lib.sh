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

# bench_start_nginx PORT [SERVER_LINES]: serves $work/www on 127.0.0.1:PORT with a configuration
# of its own in $work (sendfile on, no access log); SERVER_LINES go into the server block.
bench_start_nginx() {
  local port=$1 extra=${2:-}
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$work/tmp"
  cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    $extra
  }
}
CONF
  "$nginx_bin" -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do port_is_open "$port" && break; sleep 0.05; done
  port_is_open "$port" || { echo "nginx did not start:" >&2; cat "$work/error.log" >&2; return 1; }
}
