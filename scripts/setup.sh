# Shared by scripts/test, scripts/run and scripts/bench: installs what is missing on Debian 12
# (quiet when everything is present) and configures a build tree.
set -euo pipefail

TARVIO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# ccache hits across precompiled headers and across checkouts of the tree.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$TARVIO_ROOT}
# Debug builds would otherwise hash the build folder, so no two checkouts ever share a hit.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

TARVIO_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config git
  qt6-base-dev libxcb1-dev qtkeychain-qt6-dev libqt6svg6 qt6-translations-l10n fonts-noto-cjk xvfb xauth openbox xdotool x11-utils
  qt6-webengine-dev qt6-webengine-dev-tools qt6-positioning-dev qt6-webchannel-dev qt6-declarative-dev
  libcurl4-openssl-dev libsqlite3-dev libssl-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  xdg-utils yt-dlp ffmpeg aria2 lsof mktorrent nginx-light microsocks tinyproxy curl openssl dbus-daemon
)

# tarvio_apt_get ARGS...: apt-get, run as root, that waits while another package manager works.
# `scripts/run` and `scripts/test` started side by side on a fresh machine both install; the
# later one waits for the earlier one's locks instead of failing at once. apt-get waits by itself
# for dpkg's frontend lock (DPkg::Lock::Timeout) but not for its lists and archives locks, so a
# run that failed on any lock is tried again until TARVIO_APT_LOCK_WAIT seconds (default 3600)
# have passed; any other failure ends at once, with apt-get's own message.
tarvio_apt_get() {
  local sudo=() err status deadline=$((SECONDS + ${TARVIO_APT_LOCK_WAIT:-3600})) said=0
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  err=$(mktemp)
  while :; do
    status=0
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$err" || status=$?
    if [ $status -ne 0 ] && [ $SECONDS -lt $deadline ] &&
      grep -qE 'Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock' "$err"; then
      if [ $said -eq 0 ]; then
        echo "Waiting for another package manager to finish ($(grep -m1 -oE '/[^ ]*/lock[a-z-]*' "$err" || echo 'its lock'))..." >&2
        said=1
      fi
      sleep 3
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return $status
  done
}

tarvio_install_missing() {
  local missing=() pkg
  for pkg in "${TARVIO_PACKAGES[@]}"; do
    # dpkg-query only reads dpkg's status file (replaced whole by dpkg), so it takes no lock
    # and needs no wait.
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  tarvio_apt_get update -qq
  # Services from these packages (nginx, tinyproxy) are started by the tests themselves.
  # Packages that another run installed meanwhile are skipped by apt-get as already there.
  tarvio_apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# tarvio_configure BUILD_DIR BUILD_TYPE [extra cmake args...]
tarvio_configure() {
  local dir=$1 type=$2
  shift 2
  cmake -S "$TARVIO_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
}

# TARVIO_JOBS caps the build's parallel jobs (and the tests run at once); the default is every core.
tarvio_jobs() {
  if [ -n "${TARVIO_JOBS:-}" ]; then echo "$TARVIO_JOBS"; return; fi
  nproc 2>/dev/null || echo 2
}
