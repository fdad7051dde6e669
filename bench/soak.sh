#!/usr/bin/env bash
# A soak run, in a loopback-only network namespace: the reference upstream, the client (its
# pool over that upstream, a Direct rule for one origin port) and a loopback origin. A mixed
# SOCKS5 load runs for LOAD_SECS (echo exchanges, downloads read whole or abandoned with a
# reset or a close, clients that half-close toward a silent target or reset it, UDP
# associations; through the tunnel and Direct). Then nothing runs for SETTLE_SECS, and each
# side's figures are taken: live heap (the allocator's bytes in use, read with gdb's call of
# malloc_stats), resident size, the streams it still holds open (sockets it owns toward the
# origin side: the upstream's target connections; the client's accepted proxy connections
# and its Direct target connections) and its FIN-WAIT-2 sockets (owned or orphaned).
# The same figures are taken before the load and right after it, for comparison, and the
# upstream's once more after the client has gone.
#
#   bash bench/soak.sh [BUILD_DIR] [LOAD_SECS] [SETTLE_SECS] [WORKERS]
#       (defaults: build, 600, 130, 50)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

if [ -z "${TAVO_SOAK_IN_NETNS:-}" ]; then
  source "$root/scripts/deps.sh"
  TAVO_SOAK_IN_NETNS=1 tavo_in_netns bash "$0" "$@"
  exit
fi

build=$(cd "$root" && cd "${1:-build}" && pwd)
load_secs=${2:-600}
settle_secs=${3:-130}
workers=${4:-50}
client_bin="$build/sorvel/client/tavo-client"
ref_bin="$build/tests/support/ref_upstream/tavo-ref-upstream"
for bin in "$client_bin" "$ref_bin"; do
  [ -x "$bin" ] || { echo "missing $bin (build tavo-client and tavo-ref-upstream)" >&2; exit 1; }
done
command -v gdb >/dev/null || { echo "gdb is needed to read the live heap" >&2; exit 1; }

source "$here/loopback-peers.sh"

python3 "$here/soak_load.py" origin "$tunnel_origin" "$direct_origin" >"$work/origin.log" 2>&1 &
pids+=($!)
wait_for_line "$work/origin.log" "origin listening" "${pids[-1]}"

"$ref_bin" --listen "127.0.0.1:$ref_port" --mode reality --reality-private-key "$ref_key" --uuid "$ref_uuid" \
  --caps-max-streams 256 --io-threads 4 >"$work/ref.log" 2>&1 &
ref_pid=$!
pids+=("$ref_pid")
wait_for_line "$work/ref.log" "listening on" "$ref_pid"

start_client "$client_bin" 2 16

# The allocator's bytes in use: glibc's malloc_stats writes its totals to the process's
# standard error, which goes to LOG.
live_heap() {  # pid log
  gdb -p "$1" -batch -nx -ex 'call ((void (*)(void))malloc_stats)()' >/dev/null 2>&1 || { echo "?"; return; }
  sleep 0.2
  awk '/^Total \(incl. mmap\):/ { total = 1; next } total && /in use bytes/ { v = $NF; total = 0 } END { print v }' "$2"
}
mib() { awk -v b="$1" 'BEGIN { if (b == "" || b == "?") print "?"; else printf "%.1f MiB", b / 1048576 }'; }
rss() { awk '$1 == "VmRSS:" { printf "%.1f MiB", $2 / 1024 }' "/proc/$1/status"; }

# Counts of the sockets `ss -tanp` lists that match an awk condition on local port (lp),
# peer port (pp), state (st) and whether a process owns it (owned).
sockets() {  # condition
  ss -tanpH 2>/dev/null | awk -v lport="$listen_port" -v rport="$ref_port" -v torig="$tunnel_origin" \
    -v dorig="$direct_origin" '
    { st = $1; n = split($4, l, ":"); lp = l[n]; n = split($5, p, ":"); pp = p[n]; owned = ($0 ~ /users:/) }
    ('"$1"') { c++ }
    END { print c + 0 }'
}

report() {  # label
  echo "== $1"
  local c_heap r_heap
  c_heap=$(live_heap "$client_pid" "$work/client.log")
  r_heap=$(live_heap "$ref_pid" "$work/ref.log")
  echo "client:   live heap $(mib "$c_heap"), RSS $(rss "$client_pid"), threads $(awk '$1 == "Threads:" { print $2 }' "/proc/$client_pid/status")," \
    "fds $(ls "/proc/$client_pid/fd" | wc -l)"
  echo "          proxy connections held $(sockets 'lp == lport && owned && st != "LISTEN"')," \
    "Direct target connections held $(sockets 'pp == dorig && owned')," \
    "upstream connections $(sockets 'pp == rport && owned')," \
    "FIN-WAIT-2 $(sockets 'st == "FIN-WAIT-2" && (lp == lport || pp == dorig || pp == rport)')"
  echo "upstream: live heap $(mib "$r_heap"), RSS $(rss "$ref_pid"), fds $(ls "/proc/$ref_pid/fd" | wc -l)"
  echo "          target connections held (open streams) $(sockets 'pp == torig && owned')," \
    "client connections $(sockets 'lp == rport && owned && st != "LISTEN"')," \
    "FIN-WAIT-2 $(sockets 'st == "FIN-WAIT-2" && (lp == rport || pp == torig)')"
}

sleep 2
echo "load: ${load_secs} s with $workers workers, then ${settle_secs} s idle"
report "before the load"
python3 "$here/soak_load.py" load --proxy "127.0.0.1:$listen_port" --tunnel-target "127.0.0.1:$tunnel_origin" \
  --direct-target "127.0.0.1:$direct_origin" --udp-echo "127.0.0.1:$tunnel_origin" --seconds "$load_secs" \
  --workers "$workers"
for pid in "$client_pid" "$ref_pid"; do
  kill -0 "$pid" 2>/dev/null || { echo "process $pid ended during the load" >&2; exit 1; }
done
report "right after the load"
sleep "$settle_secs"
report "${settle_secs} s after the load"
# What the upstream's heap holds for the client's idle connections: the same once the
# client has gone and its connections are closed.
kill "$client_pid"
wait "$client_pid" 2>/dev/null || true
sleep 2
echo "upstream once the client has gone: live heap $(mib "$(live_heap "$ref_pid" "$work/ref.log")")," \
  "RSS $(rss "$ref_pid"), client connections $(sockets 'lp == rport && owned && st != "LISTEN"')"
echo "client end-of-connection lines:"
{ grep -o 'client conn ended: .*' "$work/client.log" || true; } | sed 's/[0-9]\{4,5\}/N/g' | sort | uniq -c | sort -rn | head -5
