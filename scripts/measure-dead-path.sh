#!/usr/bin/env bash
# Time back to full service after the path to the primary upstream is black-holed under
# load (20 workers, a fallback configured), for a hole beyond this machine and one on it
# (the route lost here). Runs the dead-path test's cases RUNS times each (default 3) in
# child network namespaces and prints every run's figures and their medians.
#
#   scripts/measure-dead-path.sh [RUNS] [BUILD_DIR]
#
# Figures per run, in seconds after the hole: first_success (first request started after
# the hole that succeeded), full_service (start of the last request that failed or took
# more than 5 s; every one started later was served within 5 s), all_retired (every
# connection on the dead path retired), longest_after (longest request after the first
# success).
set -euo pipefail
runs="${1:-3}"
build="${2:-build}"
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$here/$build/sorvel/client/pools/client_pools_dead_path_test"
[ -x "$bin" ] || { echo "build client_pools_dead_path_test first ($bin)" >&2; exit 1; }
figures="$(mktemp)"
trap 'rm -f "$figures"' EXIT
export TAVO_DEAD_PATH_FIGURES="$figures"
for i in $(seq 1 "$runs"); do
    for test in ABlackHoledPathUnderLoad ARouteLostOnThisMachineUnderLoad; do
        out="$(mktemp)"
        if ! bash "$here/scripts/in-netns.sh" "$bin" --gtest_filter="DeadPath.${test}*" >"$out" 2>&1; then
            echo "run $i: DeadPath.${test}* failed:" >&2
            grep -E "Failure|Expected|Which is|actual|\.cpp:[0-9]+" "$out" | grep -v "^upstream" | head -20 >&2
        fi
        rm -f "$out"
    done
done
cat "$figures"
python3 - "$figures" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    where, *kv = line.split()
    rows.setdefault(where, []).append({k: float(v) for k, v in (x.split('=') for x in kv)})
for where, rs in rows.items():
    med = {k: statistics.median(r[k] for r in rs) for k in rs[0]}
    print(f"{where}: {len(rs)} runs, median first_success {med['first_success_s']:.1f} s, "
          f"full_service {med['full_service_s']:.1f} s, all_retired {med['all_retired_s']:.1f} s, "
          f"longest_after {med['longest_after_s']:.2f} s; full_service per run: "
          + ", ".join(f"{r['full_service_s']:.1f}" for r in rs))
PY
