#!/usr/bin/env bash
# Many concurrent SOCKS5 clients, in a loopback-only network namespace: the reference
# upstream (256 streams per connection), the client with 40 pooled connections of 256
# streams, and an echo origin on two ports. N clients go through the tunnel, then N through
# a Direct rule; each phase holds all its clients open at once. Reports how many were
# served, the client's resident size when idle, its peak (VmHWM) after each phase, and its
# resident size once every client has closed and the heap has been trimmed.
#
#   bash bench/socks_scale.sh [BUILD_DIR] [N]      (defaults: build, 10000)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

if [ -z "${TAVO_SCALE_IN_NETNS:-}" ]; then
  source "$root/scripts/deps.sh"
  TAVO_SCALE_IN_NETNS=1 tavo_in_netns bash "$0" "$@"
  exit
fi

build=$(cd "$root" && cd "${1:-build}" && pwd)
clients=${2:-10000}
client_bin="$build/sorvel/client/tavo-client"
ref_bin="$build/tests/support/ref_upstream/tavo-ref-upstream"
for bin in "$client_bin" "$ref_bin"; do
  [ -x "$bin" ] || { echo "missing $bin (build tavo-client and tavo-ref-upstream)" >&2; exit 1; }
done

source "$here/loopback-peers.sh"

python3 "$here/socks_scale_load.py" origin "$tunnel_origin" "$direct_origin" >"$work/origin.log" 2>&1 &
pids+=($!)
wait_for_line "$work/origin.log" "origin listening" "${pids[-1]}"

"$ref_bin" --listen "127.0.0.1:$ref_port" --mode reality --reality-private-key "$ref_key" --uuid "$ref_uuid" \
  --caps-max-streams 256 >"$work/ref.log" 2>&1 &
pids+=($!)
wait_for_line "$work/ref.log" "listening on" "${pids[-1]}"

start_client "$client_bin" 1 40

status_kib() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$client_pid/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

sleep 1
echo "clients per phase: $clients"
echo "client RSS idle: $(mib "$(status_kib VmRSS)")"
for phase in tunnel direct; do
  port=$tunnel_origin
  [ "$phase" = direct ] && port=$direct_origin
  result=$(python3 "$here/socks_scale_load.py" load --proxy "127.0.0.1:$listen_port" \
    --target "127.0.0.1:$port" --clients "$clients")
  echo "$phase: $result"
  echo "client peak RSS (VmHWM) after $phase: $(mib "$(status_kib VmHWM)")"
  kill -0 "$client_pid" 2>/dev/null || { echo "the client ended:" >&2; tail -20 "$work/client.log" >&2; exit 1; }
done
echo "client RSS right after all closed: $(mib "$(status_kib VmRSS)") ($(status_kib Threads) threads)"
# The client gives freed heap back every 10 s; idle blocking threads leave after 10 s.
for wait in 12 12; do
  sleep "$wait"
  echo "client RSS ${wait} s later: $(mib "$(status_kib VmRSS)") ($(status_kib Threads) threads)"
done
echo "client descriptors open: $(ls "/proc/$client_pid/fd" | wc -l)"
# What ended the clients that failed, as the client saw it (the commonest texts).
echo "client end-of-connection lines:"
{ grep -o 'client conn ended: .*' "$work/client.log" || true; } | sed 's/[0-9]\{4,5\}/N/g' | sort | uniq -c | sort -rn | head -5
if [ -n "${TAVO_SCALE_HOLD:-}" ]; then
  echo "holding: client pid $client_pid" >&2
  sleep "$TAVO_SCALE_HOLD"
fi
