#!/usr/bin/env bash
# Runs the relay-path benchmark (bench/socks_tunnel_bench) in a loopback-only network
# namespace of its own and prints each figure beside its ratio to the plain loopback
# figure of the same shape, measured in the same run. Each figure is taken REPS times;
# the ratios are paired per repetition and shown as median [min..max].
#
#   bash scripts/bench.sh [BUILD_DIR] [REPS] [extra benchmark flags...]
#       (defaults: build, 3; the build needs -DTAVO_BENCH=ON)
#   bash scripts/bench.sh build 1 --benchmark_filter='download'
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "$root" && cd "${1:-build}" && pwd)
reps=${2:-3}
shift $(($# < 2 ? $# : 2))
bin="$build/bench/socks_tunnel_bench"
[ -x "$bin" ] || { echo "missing $bin (configure with -DTAVO_BENCH=ON and build socks_tunnel_bench)" >&2; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
bash "$here/in-netns.sh" "$bin" --benchmark_repetitions="$reps" --benchmark_out="$out" \
  --benchmark_out_format=json "$@" >&2 || status=$?

python3 - "$out" <<'PY'
import json, statistics, sys

runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("run_type") == "iteration"]
by_name = {}
for b in runs:
    by_name.setdefault(b["run_name"].split("/iterations")[0], []).append(b)

def figure(b):
    if "bytes_per_second" in b:
        return b["bytes_per_second"] / 2**20, "MiB/s"
    return b.get("items_per_second", 0.0), "/s"

def spread(values, fmt):
    if not values:
        return "-"
    return f"{fmt.format(statistics.median(values))} [{fmt.format(min(values))}..{fmt.format(max(values))}]"

print(f"{'figure':36} {'value: median [min..max]':34} {'ratio to plain':26} sides (cores: all / busiest thread)")
for name, bs in by_name.items():
    values = [figure(b)[0] for b in bs]
    unit = figure(bs[0])[1]
    base = None
    if name.endswith("/tunnel") or "/tunnel_" in name:
        base = name.rsplit("/", 1)[0] + "/plain"
    ratio = "-"
    if base in by_name:
        pairs = list(zip(values, [figure(b)[0] for b in by_name[base]]))
        ratio = spread([v / p for v, p in pairs if p > 0], "{:.3f}")
    sides = ""
    if "client_cpu" in bs[0]:
        c = statistics.median(b["client_cpu"] for b in bs)
        ct = statistics.median(b["client_top"] for b in bs)
        u = statistics.median(b["upstream_cpu"] for b in bs)
        ut = statistics.median(b["upstream_top"] for b in bs)
        sides = f"client {c:.2f}/{ct:.2f}  upstream {u:.2f}/{ut:.2f}"
    if any("client_rss_growth_MiB" in b for b in bs):
        # The first repetition grows the heap; later ones may reuse it, so all are shown.
        sides = "  ".join(f"{k} " + "/".join(f"{b.get(k, float('nan')):.1f}" for b in bs)
                          for k in ("open", "client_rss_growth_MiB", "client_KiB_per_conn",
                                    "upstream_rss_growth_MiB"))
    failed = sum(1 for b in bs if b.get("error_occurred"))
    if failed:
        sides += f"  ({failed} run(s) failed: {bs[0].get('error_message', '') or 'see above'})"
    print(f"{name:36} {spread(values, '{:.1f}') + ' ' + unit:34} {ratio:26} {sides}")
PY
exit $status
