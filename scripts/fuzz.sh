#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 and runs each for a number of seconds.
#   bash scripts/fuzz.sh [seconds-per-target] [target ...]
# Default: 60 seconds, every target. Installs clang-16 and libclang-rt-16-dev when
# missing. Each run starts from the committed inputs in fuzz/corpus/<target>/, if any.
# Findings are written to build-fuzz/findings/<target>/; corpora grow in
# build-fuzz/corpus/<target>/. The build lives in build-fuzz (override with
# TAVO_FUZZ_BUILD_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"
source "$here/deps.sh"
tavo_install_deps clang-16 libclang-rt-16-dev

seconds=${1:-60}
shift || true
build=${TAVO_FUZZ_BUILD_DIR:-build-fuzz}

# libstdc++ 12 hides <expected> from clang 16 unless the concepts macro reads as C++20's.
compat="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-unknown-warning-option"
# Asio's own macros (clang's coroutines too) are set in CMakeLists.txt for every target.
instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$compat $instrument" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTAVO_FUZZ=ON -DTAVO_TESTS=OFF -DTAVO_BENCH=OFF -DTAVO_WERROR=OFF >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^\s*$' "$build/fuzz/targets.txt")
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets configured" >&2; exit 1; }
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  corpus="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$corpus" "$findings"
  # The committed inputs (fuzz/corpus/<target>/) are read; what the run finds goes to $corpus.
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  echo "=== $t: ${seconds}s ==="
  # No target opens a socket; the namespace keeps it that way.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    tavo_in_netns "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" 2>&1 | tail -n 12; then
    echo "$t: no finding"
  else
    echo "$t: FINDING (see $findings)" >&2
    status=1
  fi
done
exit $status
