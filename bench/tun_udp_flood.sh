#!/usr/bin/env bash
# A UDP flood into TUN mode, in a loopback-only network namespace: the reference upstream,
# the client in TUN mode (the default pool of 4 connections x 8 streams) and loopback
# peers behind names that split DNS answers with fake addresses routed into the adapter.
#
# First, with 96 SOCKS5 UDP associations held open and idle, one tunnelled SOCKS5 fetch is
# timed. Then COUNT datagrams, each from a new socket (a new flow), go to a silent peer
# in about FLOOD_SECS; right after, a new TCP connection and a new UDP flow through the
# adapter are timed (each retried until served), and the client's CPU time in the 20 s
# after the flood is read from /proc.
#
#   bash bench/tun_udp_flood.sh [BUILD_DIR] [COUNT] [FLOOD_SECS]
#       (defaults: build, 100000, 3; TAVO_FLOOD_CLIENT=path runs another build's client)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

if [ -z "${TAVO_FLOOD_IN_NETNS:-}" ]; then
  source "$root/scripts/deps.sh"
  TAVO_FLOOD_IN_NETNS=1 tavo_in_netns bash "$0" "$@"
  exit
fi

build=$(cd "$root" && cd "${1:-build}" && pwd)
count=${2:-100000}
flood_secs=${3:-3}
client_bin=${TAVO_FLOOD_CLIENT:-$build/sorvel/client/tavo-client}
ref_bin="$build/tests/support/ref_upstream/tavo-ref-upstream"
for bin in "$client_bin" "$ref_bin"; do
  [ -x "$bin" ] || { echo "missing $bin (build tavo-client and tavo-ref-upstream)" >&2; exit 1; }
done

source "$here/loopback-peers.sh"

# The peers, all on loopback: a silent UDP peer (ports 9000-9003), a UDP echo (9100) and an
# HTTP-ish origin on $tunnel_origin.
python3 "$here/tun_udp_flood.py" peers "$tunnel_origin" >"$work/peers.log" 2>&1 &
pids+=($!)
wait_for_line "$work/peers.log" "peers listening" "${pids[-1]}"

"$ref_bin" --listen "127.0.0.1:$ref_port" --mode reality --reality-private-key "$ref_key" --uuid "$ref_uuid" \
  --resolve sink.test=127.0.0.1 --resolve echo.test=127.0.0.1 --resolve web.test=127.0.0.1 \
  --io-threads 4 >"$work/ref.log" 2>&1 &
ref_pid=$!
pids+=("$ref_pid")
wait_for_line "$work/ref.log" "listening on" "$ref_pid"

cat >"$work/client.toml" <<TOML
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

[dns]
listen = "127.0.0.1:53"
upstream_direct = "127.0.0.1:5399"

[tun]
enabled = true
TOML
"$client_bin" --config "$work/client.toml" >"$work/client.log" 2>&1 &
client_pid=$!
pids+=("$client_pid")
wait_for_line "$work/client.log" "adapter \`Korvane\` active" "$client_pid"
# No route tools here: the adapter's address and the fake range's route by hand.
ip addr add 10.7.0.2/24 dev Korvane
ip link set Korvane up
ip route add 198.18.0.0/15 dev Korvane
wait_for_line "$work/client.log" "listening on" "$client_pid"

python3 "$here/tun_udp_flood.py" run --pid "$client_pid" --socks "127.0.0.1:$listen_port" \
  --origin-port "$tunnel_origin" --count "$count" --flood-secs "$flood_secs" || {
  echo "--- client log (tail)" >&2
  tail -20 "$work/client.log" >&2
  exit 1
}
echo "client lines: $(wc -l <"$work/client.log"); the last ones:"
tail -5 "$work/client.log"
