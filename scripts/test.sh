#!/usr/bin/env bash
# Builds everything and runs the whole test suite inside a loopback-only network
# namespace, then again under ASan+UBSan, then the concurrency tests under TSan, then the
# Windows build with its tests under Wine, then a short run of every fuzz target.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"
source "$here/deps.sh"
tavo_install_deps

jobs=$(nproc)
status=0
failed_stages=()

# Each stage's wall time is printed when the next one starts, and at the end.
stage_name=""
stage_start=$SECONDS
stage_done() {
  [ -n "$stage_name" ] && echo "--- $stage_name: $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
}
stage() { stage_done; stage_name=$*; echo; echo "=== $* ==="; }

failed() { status=1; failed_stages+=("$stage_name"); }

run_suite() {  # build-dir [ctest args...]
  local dir=$1
  shift
  # A list left by an earlier run in the same folder must not be read as this run's.
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  tavo_in_netns ctest --test-dir "$dir" --output-on-failure --timeout 300 -j "$jobs" "$@" || failed
}

# The output runs to many thousand lines; when something failed, its end repeats which
# stage and which cases, with the last lines each failing case printed (a crash or a
# time-out included), so that the tail of a long log is enough to see what went wrong.
failure_summary() {
  local dir list name names=""
  echo "failed stages: ${failed_stages[*]}"
  for dir in build build-asan build-tsan build-windows; do
    list=$dir/Testing/Temporary/LastTestsFailed.log
    [ -s "$list" ] || continue
    names+="failed in $dir: $(cut -d: -f2 "$list" | tr '\n' ' ')"$'\n'
    while IFS=: read -r _ name; do
      echo "--- $dir: $name, its last lines:"
      awk -v t="$name" '
        / Testing: / { on = ($3 == t); if (on) n = 0; next }
        on && /^Output:/ { keep = 1 }
        on && keep { buf[n++ % 30] = $0 }
        on && / end time: / { keep = 0; on = 0 }
        END { for (i = (n > 30 ? n - 30 : 0); i < n; i++) print "  " buf[i % 30] }' \
        "$dir/Testing/Temporary/LastTest.log" 2>/dev/null || true
    done < "$list"
  done
  printf '%s' "$names"
}

# Every include against the folder order of the README's layout: no build needed.
stage "include order"
python3 scripts/check-includes.py || failed

# First what the README's run command builds, exactly as scripts/run.sh builds it and from
# a clean folder; the end-to-end test of scripts/run.sh runs these binaries.
stage "build (Release, as scripts/run.sh builds it)"
rm -rf build-run
tavo_build_release build-run tavo-client tavo-ref-upstream
export TAVO_RUN_BUILD="$root/build-run"

stage "build (RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
stage "tests"
run_suite build

stage "build (ASan+UBSan)"
# Optimised: some faults (differing library configuration between files, for one) show
# only once the optimiser inlines across them.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_SANITIZE=address,undefined \
  -DTAVO_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
stage "tests (ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan

# The TSan stage builds and runs only the test binaries of the concurrent core: those
# whose tavo_test carries LABELS tsan, which CMake gathers into the target tsan_tests.
stage "build (TSan)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVO_SANITIZE=thread \
  -DTAVO_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target tsan_tests
stage "tests (TSan)"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_suite build-tsan -L tsan

# The Windows side, cross-compiled with MinGW-w64: the program and every test executable
# (the libraries they link are built once into ~/.cache/tavo-windows), then every test
# under Wine in the loopback-only namespace. A build error or a failing case fails the suite.
stage "Windows build and tests under Wine"
rm -f build-windows/Testing/Temporary/LastTestsFailed.log
TAVO_WINDOWS_JOBS=$jobs bash scripts/build-windows.sh --test || failed

# Last: every libFuzzer target, built with clang and run for 5 s from its committed inputs.
# Its build is about 108 compile units at some 19 CPU-seconds each (measured on a loaded
# machine: about 33 CPU-minutes), the runs about 2 minutes; a finding fails the suite.
stage "fuzz targets (5 s each)"
bash scripts/fuzz.sh 5 || failed

stage_done
echo "--- all stages: $SECONDS s"
echo
if [ $status -ne 0 ]; then
  failure_summary
  echo "FAILED: some tests failed (see above)"
  exit 1
fi
echo "all test stages passed"
