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

tarvio_install_missing() {
  local missing=() pkg
  for pkg in "${TARVIO_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  # Services from these packages (nginx, tinyproxy) are started by the tests themselves.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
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
