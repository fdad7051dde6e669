#!/usr/bin/env bash
# Installs the Debian packages the project needs when any is missing.
# Sourced by test.sh and run.sh; `bash scripts/deps.sh` works on its own too.

TAVO_PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config ccache
  libasio-dev libssl-dev libtomlplusplus-dev nlohmann-json3-dev libre2-dev
  libmaxminddb-dev libfmt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # test peers and tools
  openssl curl bind9-dnsutils socat python3 python3-socks iproute2 util-linux mmdb-bin
  # load generator for the split-DNS server test
  dnsperf
  # writes the GeoIP test fixture (routing/testdata/make-geoip-fixture.pl)
  libmaxmind-db-writer-perl
)

tavo_install_deps() {
  local missing=()
  local p
  for p in "${TAVO_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them as root: apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 || {
    apt-get update -qq && apt-get install -y --no-install-recommends "${missing[@]}"
  }
}

# The Release build of the programs that scripts/run.sh runs; the test suite builds the
# same way into a clean folder so that a broken run build fails CI.
#   tavo_build_release BUILD_DIR TARGET...
tavo_build_release() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF -DTAVO_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target "$@"
}

# Runs a command in a fresh network namespace with only loopback up.
tavo_in_netns() {
  local unshare_args=(--net)
  [ "$(id -u)" -ne 0 ] && unshare_args=(--map-root-user --net)
  unshare "${unshare_args[@]}" -- bash -c 'ip link set lo up && exec "$@"' tavo-netns "$@"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  tavo_install_deps "$@"
fi
