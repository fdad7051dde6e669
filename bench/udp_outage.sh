#!/usr/bin/env bash
# Datagram flows on the shared pool across an upstream outage, in a loopback-only network
# namespace: the reference upstream and the client with the default pool (4 connections x
# 8 streams, so 16 datagram places), once in proxy mode and once in TUN mode.
#
# Proxy mode: 64 SOCKS5 UDP associations take every dedicated connection; the upstream is
# killed; OUTAGE more associations are opened (they fail: how many, how long each took);
# the upstream starts again on the same port with the same key; the 64 dedicated places are
# filled again and AFTER associations past them are timed, each until a datagram to a UDP
# echo peer comes back through it. TUN mode: the same with captured UDP flows (each a new
# socket sending to the echo peer's fake address through the adapter). A flow after the
# outage should be served within 1 s. Ends with a table, and whether the client lived.
#
#   bash bench/udp_outage.sh [BUILD_DIR] [MODES] [OUTAGE] [AFTER]
#       (defaults: build, "proxy tun", 24, 16; TAVO_OUTAGE_CLIENT=path runs another
#       build's client; TAVO_OUTAGE_LOGS=DIR keeps the logs). Exit code 0 whatever the client does; not 0 when the setup fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

if [ -z "${TAVO_OUTAGE_IN_NETNS:-}" ]; then
  source "$root/scripts/deps.sh"
  TAVO_OUTAGE_IN_NETNS=1 tavo_in_netns bash "$0" "$@"
  exit
fi

build=$(cd "$root" && cd "${1:-build}" && pwd)
modes=${2:-proxy tun}
outage=${3:-24}
after=${4:-16}
client_bin=${TAVO_OUTAGE_CLIENT:-$build/sorvel/client/tavo-client}
ref_bin="$build/tests/support/ref_upstream/tavo-ref-upstream"
for bin in "$client_bin" "$ref_bin"; do
  [ -x "$bin" ] || { echo "missing $bin (build tavo-client and tavo-ref-upstream)" >&2; exit 1; }
done

source "$here/loopback-peers.sh"
# TAVO_OUTAGE_LOGS=DIR keeps the client's and the upstream's logs there.
keep_logs() { [ -z "${TAVO_OUTAGE_LOGS:-}" ] || { mkdir -p "$TAVO_OUTAGE_LOGS" && cp "$work"/*.log* "$TAVO_OUTAGE_LOGS"/; }; }
trap 'keep_logs; cleanup' EXIT

# A UDP echo on 127.0.0.1:9100 and an HTTP-ish origin on $tunnel_origin.
python3 "$here/tun_udp_flood.py" peers "$tunnel_origin" >"$work/peers.log" 2>&1 &
pids+=($!)
wait_for_line "$work/peers.log" "peers listening" "${pids[-1]}"

ref_argv=("$ref_bin" --listen "127.0.0.1:$ref_port" --mode reality --reality-private-key "$ref_key"
  --uuid "$ref_uuid" --resolve echo.test=127.0.0.1 --resolve web.test=127.0.0.1 --io-threads 4)

write_config() {  # mode
  cat >"$work/client-$1.toml" <<TOML
mixed_listen = "127.0.0.1:$listen_port"
default_upstream = "local"

[[upstreams]]
id = "local"
server = "127.0.0.1:$ref_port"
mode = "reality"
sni = "localhost"
masquerade_domain = "localhost"
reality_public_key = "$ref_public"
uuid = "$ref_uuid"

[routing]
default_action = { kind = "proxy", upstream = "local" }
TOML
  [ "$1" = tun ] && cat >>"$work/client-$1.toml" <<TOML

[dns]
listen = "127.0.0.1:53"
upstream_direct = "127.0.0.1:5399"

[tun]
enabled = true
TOML
  return 0
}

summary_args=()
for mode in $modes; do
  echo "=== $mode mode"
  write_config "$mode"
  log="$work/client-$mode.log"
  "$client_bin" --config "$work/client-$mode.toml" >"$log" 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
  if [ "$mode" = tun ]; then
    wait_for_line "$log" "adapter \`Korvane\` active" "$client_pid"
    # No route tools here: the adapter's address and the fake range's route by hand.
    ip addr add 10.7.0.2/24 dev Korvane
    ip link set Korvane up
    ip route add 198.18.0.0/15 dev Korvane
  fi
  wait_for_line "$log" "listening on" "$client_pid"

  rc=0
  timeout 600 python3 "$here/udp_outage.py" run --mode "$mode" --socks "127.0.0.1:$listen_port" \
    --origin-port "$tunnel_origin" --ref-log "$work/ref-$mode.log" --out "$work/$mode.json" --pid "$client_pid" \
    --outage "$outage" --after "$after" -- "${ref_argv[@]}" || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "setup failed in $mode mode (exit $rc); client log (tail):" >&2
    tail -20 "$log" >&2
    exit 1
  fi

  sleep 2  # a crash that the last flows set off
  alive=yes
  kill -0 "$client_pid" 2>/dev/null || alive=no
  if [ "$alive" = yes ]; then
    kill "$client_pid"
    for _ in $(seq 50); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$client_pid" 2>/dev/null || true
  fi
  status=0
  wait "$client_pid" 2>/dev/null || status=$?
  if [ "$alive" = no ]; then
    alive="no (exit $status)"
    [ "$status" -gt 128 ] && alive="no (exit $status, SIG$(kill -l $((status - 128))))"
    echo "the client ended: $alive; its log (tail):"
    tail -8 "$log"
  fi
  kept=()
  for pid in "${pids[@]}"; do [ "$pid" = "$client_pid" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
  echo "client lines with 'pool full': $(grep -c 'pool full' "$log" || true)"
  summary_args+=("$work/$mode.json" "$alive")
done

echo "=== summary (client: $client_bin)"
python3 "$here/udp_outage.py" summary "${summary_args[@]}"
