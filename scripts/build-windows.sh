#!/usr/bin/env bash
# Cross-builds tavo-client.exe and the unit-test executables for 64-bit Windows with
# MinGW-w64, from a Debian machine, and optionally runs the unit tests under Wine.
#
#   bash scripts/build-windows.sh            # the program and the test executables
#   bash scripts/build-windows.sh --test     # ... then the unit tests under Wine (the CI stage)
#
# The C and C++ libraries the client links (OpenSSL, RE2, libmaxminddb) and GoogleTest are
# built once from the Debian source packages of the release this machine runs, fetched
# with `apt-get source` through a private list of sources made from the machine's own
# entries (the machine's lists are left untouched), and kept outside the clone:
#   ${TAVO_WINDOWS_CACHE:-~/.cache/tavo-windows}/<their versions>/
# Asio, fmt, toml++ and nlohmann-json are header-only and taken from the Debian -dev
# packages the native build uses. Nothing of this is needed for the native build.
#
# Environment: TAVO_WINDOWS_CACHE (the cache folder), TAVO_WINDOWS_BUILD (the build
# folder, build-windows by default), TAVO_WINDOWS_JOBS (parallel jobs and test runs, one
# per core by default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
source "$here/deps.sh"

mode=build
case "${1:-}" in
  "") ;;
  --test) mode=test ;;
  *) echo "usage: $0 [--test]" >&2; exit 2 ;;
esac

host=x86_64-w64-mingw32
cache=${TAVO_WINDOWS_CACHE:-$HOME/.cache/tavo-windows}
build=${TAVO_WINDOWS_BUILD:-$root/build-windows}
jobs=${TAVO_WINDOWS_JOBS:-$(nproc)}
mkdir -p "$cache"

log() { echo "build-windows: $*" >&2; }

# --- tools ---------------------------------------------------------------------------
# unicode-data, python3 and perl make the tables Debian strips from RE2's source.
tools=(g++-mingw-w64-x86-64-posix dpkg-dev unicode-data python3 perl)
[ "$mode" = test ] && tools+=(wine64)
tavo_install_deps "${tools[@]}"

# --- private apt configuration -------------------------------------------------------
# deb-src entries are derived from the machine's deb entries (deb822 .sources files and
# one-line .list files alike); apt's state, lists and archives go to the cache.
apt_dir=$cache/apt
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State=$apt_dir/state"
  -o "Dir::State::Lists=$apt_dir/state/lists"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=$(id -un)"
)

make_private_sources() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/state/lists/partial" "$apt_dir/cache/archives/partial"
  : > "$apt_dir/sources.list"
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >> "$apt_dir/sources.list"
  done
  rm -f "$apt_dir/sources.list.d/"*.sources
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Each stanza's Types line names deb-src only; other fields are kept as they are.
    sed 's/^Types:.*/Types: deb-src/' "$f" > "$apt_dir/sources.list.d/$(basename "$f")"
  done
}

private_apt_updated=0
private_apt() {  # apt-get or apt-cache, then its arguments
  local tool=$1
  shift
  if [ $private_apt_updated -eq 0 ]; then
    make_private_sources
    if [ -z "$(ls "$apt_dir/state/lists" 2>/dev/null | grep -v -e partial -e lock)" ]; then
      log "reading the source package lists"
      apt-get "${apt_opts[@]}" -qq update
    fi
    private_apt_updated=1
  fi
  "$tool" "${apt_opts[@]}" "$@"
}

# Fetches and unpacks one source package into $cache/src/<name>-<version>. The newest
# version the lists name is taken when the archive serves it, else the next one down (an
# archive may list a security update whose files it no longer serves); the choice is kept,
# so later runs need no network at all.
fetch_source() {  # name -> prints the version
  local name=$1
  local chosen=$cache/src/$name.version
  if [ -f "$chosen" ] && [ -f "$cache/src/$name-$(cat "$chosen")/.unpacked" ]; then
    cat "$chosen"
    return
  fi
  local version dir unpacked
  for version in $(private_apt apt-cache showsrc "$name" | sed -n 's/^Version: //p' | sort -rV); do
    dir=$cache/src/$name-$version
    rm -rf "$dir" && mkdir -p "$dir"
    log "fetching the source of $name $version"
    if (cd "$dir" && private_apt apt-get -qq source "$name=$version" >/dev/null 2>&1); then
      unpacked=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1)
      [ -n "$unpacked" ] || { echo "no source folder for $name $version" >&2; exit 1; }
      mv "$unpacked" "$dir/tree"
      touch "$dir/.unpacked"
      echo "$version" > "$chosen"
      echo "$version"
      return
    fi
    rm -rf "$dir"
  done
  echo "no version of the source package $name could be fetched" >&2
  exit 1
}
src_dir() { echo "$cache/src/$1-$2/tree"; }

# --- dependencies ----------------------------------------------------------------------
started=$SECONDS
v_openssl=$(fetch_source openssl)
v_re2=$(fetch_source re2)
v_mmdb=$(fetch_source libmaxminddb)
v_gtest=$(fetch_source googletest)
key="openssl-$v_openssl+re2-$v_re2+libmaxminddb-$v_mmdb+googletest-$v_gtest"
key=${key//:/_}
prefix=$cache/$key
toolchain=$root/cmake/mingw-w64-x86_64.cmake
dep_cmake=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix" -DTAVO_WINDOWS_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DCMAKE_CXX_STANDARD=17)
nice_make() { nice -n 10 "$@"; }

build_openssl() {
  [ -f "$prefix/.openssl" ] && return
  local src
  src=$(src_dir openssl "$v_openssl")
  log "building OpenSSL $v_openssl"
  local b=$cache/work/openssl
  rm -rf "$b" && cp -a "$src" "$b"
  (cd "$b" &&
    ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
      no-shared no-tests no-dso no-engine no-module >/dev/null &&
    nice_make make -s -j "$jobs" build_libs >/dev/null &&
    make -s install_dev >/dev/null)
  rm -rf "$b"
  touch "$prefix/.openssl"
}

build_cmake_dep() {  # name version marker [cmake options...]
  local name=$1 version=$2 marker=$3
  shift 3
  [ -f "$prefix/.$marker" ] && return
  local src
  src=$(src_dir "$name" "$version")
  log "building $name $version"
  local b=$cache/work/$name
  rm -rf "$b" "$b-src"
  if [ "$name" = re2 ]; then
    # Debian's RE2 source leaves out three generated files; its own build remakes them.
    cp -a "$src" "$b-src"
    src=$b-src
    make -s -C "$src" REBUILD_TABLES=1 re2/perl_groups.cc re2/unicode_casefold.cc re2/unicode_groups.cc >/dev/null
  fi
  nice_make cmake -S "$src" -B "$b" "${dep_cmake[@]}" "$@" >/dev/null
  nice_make cmake --build "$b" -j "$jobs" >/dev/null
  cmake --install "$b" >/dev/null
  rm -rf "$b" "$b-src"
  touch "$prefix/.$marker"
}

# Header-only libraries: copies of the headers the native build uses, so that the
# cross-compiler never sees the machine's own /usr/include.
copy_headers() {
  [ -f "$prefix/.headers" ] && return
  log "copying the header-only libraries"
  local inc=$prefix/include
  mkdir -p "$inc"
  cp -a /usr/include/asio /usr/include/asio.hpp /usr/include/fmt /usr/include/toml++ \
    /usr/include/nlohmann "$inc/"
  touch "$prefix/.headers"
}

mkdir -p "$prefix" "$cache/work"
build_openssl
build_cmake_dep re2 "$v_re2" re2 -DRE2_BUILD_TESTING=OFF
build_cmake_dep libmaxminddb "$v_mmdb" mmdb
build_cmake_dep googletest "$v_gtest" gtest -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF
copy_headers
# This RE2's CMake build installs no pkg-config file; the project finds RE2 by one.
if [ ! -f "$prefix/lib/pkgconfig/re2.pc" ]; then
  cat > "$prefix/lib/pkgconfig/re2.pc" <<EOF
prefix=$prefix
Name: re2
Description: RE2 regular expressions
Version: ${v_re2%%[+-]*}
Cflags: -I\${prefix}/include
Libs: -L\${prefix}/lib -lre2
EOF
fi

log "libraries ready in $((SECONDS - started)) s"

# --- the project -----------------------------------------------------------------------
started=$SECONDS
cd "$root"
tests=ON

emulator=()
[ "$mode" = test ] && emulator=(-DCMAKE_CROSSCOMPILING_EMULATOR="$here/wine-run.sh")
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DTAVO_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVO_TESTS=$tests -DTAVO_BENCH=OFF "${emulator[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
# The program's debug sections live in tavo-client.exe.debug beside it (see
# cmake/windows/split-debug.cmake); a program that still has them is a build fault.
exe=$build/sorvel/client/tavo-client.exe
if $host-objdump -h "$exe" | grep -q ' \.debug_'; then
  echo "$exe still carries debug sections" >&2
  exit 1
fi
log "built $exe ($(du -h "$exe" | cut -f1); debug sections in $(basename "$exe").debug beside it)"
log "project built in $((SECONDS - started)) s"
started=$SECONDS

if [ "$mode" = test ]; then
  # One Wine server for the whole run (each test case is a process of its own), inside the
  # same loopback-only namespace as the tests; the prefix is made on first use. The server
  # that first program started is waited out (a second one for the prefix would not
  # start); then one program starts Wine's background services under the lasting server
  # with their output to /dev/null, since a service started by a test would hold the test
  # runner's output pipe open after the test ends.
  export TAVO_WINDOWS_CACHE=$cache
  tavo_in_netns bash -c '
    set -e
    bash "$1" cmd /c exit 0 >/dev/null 2>&1 || true
    wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
    WINEPREFIX=$2/wineprefix "$wineserver" -w
    WINEPREFIX=$2/wineprefix "$wineserver" -p
    bash "$1" cmd /c exit 0 >/dev/null 2>&1 </dev/null || true
    status=0
    ctest --test-dir "$3" --output-on-failure --timeout 300 -j "$4" || status=1
    WINEPREFIX=$2/wineprefix "$wineserver" -k || true
    exit $status' tavo-wine "$here/wine-run.sh" "$cache" "$build" "$jobs" || status=$?
  log "tests under Wine ran in $((SECONDS - started)) s"
  exit "${status:-0}"
fi
