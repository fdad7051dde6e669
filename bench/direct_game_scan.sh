#!/usr/bin/env bash
# Game handshakes to thousands of LAN hosts through one native UDP flow each, in a
# loopback-only network namespace: the reference upstream, the client in TUN mode with
# native UDP on, and 192.168.0.0/16 behind a veth pair in a child namespace, where every
# address with an even last octet answers a game handshake on port 27015 and the others
# never do.
#
# Each flow's first datagram (STUN) goes to the upstream over the native side channel;
# its later ones (A2S_INFO) go to PEERS distinct hosts on direct sockets. Two runs: FLOWS
# flows one after another, then FLOWS flows at once with the client's descriptor limit at
# 4096. Each run reports the client's descriptors and resident memory (before, peak and
# after), whether a new UDP flow and a new TCP connection through the adapter are served
# during and after the attack, and the client's lines about descriptors.
#
# With TAVO_SCAN_CHURN=SECONDS a third run follows, at the same limit: FLOWS threads open
# short flows one after another for that long, each with handshakes to 100 hosts, so that
# flows end on every loop (pushed out of the flow table) while the direct sockets' budget
# is full; new flows, connections and DNS answers are probed every 5 s throughout and
# three times over the 10 s after. It reports the limit in force in the client, its peak
# descriptors and those 10 s after, its memory, and its stderr lines. Each short flow has
# a source port of its own. Knobs of that run:
#   TAVO_SCAN_NOFILE=N     the client's descriptor limit, soft and hard (4096)
#   TAVO_SCAN_SOFT_ONLY=1  only the soft limit is set; the hard one stays as it is here
#   TAVO_SCAN_HOSTS=N      hosts each short flow sends handshakes to (100); with 0 a flow is
#                          its STUN datagram alone
#   TAVO_SCAN_RATE=R       R new flows a second over all the threads (as fast as they go)
#   TAVO_SCAN_CHURN_ONLY=1 the two runs before it are left out
#   TAVO_SCAN_NATIVE=false native UDP off: a STUN datagram then takes a dedicated
#                          association to the upstream, a connection of its own
#   TAVO_SCAN_P2P=N        N game flows beside the short ones, held for the whole run:
#                          each sends STUN to a TURN-like server and 100-byte datagrams to
#                          a public peer in 203.0.113.0/24 (held by the LAN's namespace);
#                          the upstream relays neither (not loopback), the peer answers
#                          the direct path, so that under low_ping (N = 2, T = 500 ms) each
#                          flow's watcher opens its game direct fallback socket. The client
#                          then has route tools (SystemRoot): the LAN veth's far end is the
#                          physical gateway and host routes through it are real ones. It
#                          also reports the fallback sockets opened and the flows answered
#
# TAVO_SCAN_IDLE=N runs, instead of all the others, N flows of one STUN datagram each, left
# idle, with the limit at TAVO_SCAN_NOFILE or else 20000: the client's descriptors and
# memory before and 5 s after, and the memory an idle flow takes.
#
#   bash bench/direct_game_scan.sh [BUILD_DIR] [PEERS] [FLOWS]
#       (defaults: build, 6000, 3; TAVO_SCAN_CLIENT=path runs another build's client)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

if [ -z "${TAVO_SCAN_IN_NETNS:-}" ]; then
  source "$root/scripts/deps.sh"
  TAVO_SCAN_IN_NETNS=1 tavo_in_netns bash "$0" "$@"
  exit
fi

build=$(cd "$root" && cd "${1:-build}" && pwd)
peers=${2:-6000}
flows=${3:-3}
client_bin=${TAVO_SCAN_CLIENT:-$build/sorvel/client/tavo-client}
ref_bin="$build/tests/support/ref_upstream/tavo-ref-upstream"
for bin in "$client_bin" "$ref_bin"; do
  [ -x "$bin" ] || { echo "missing $bin (build tavo-client and tavo-ref-upstream)" >&2; exit 1; }
done

source "$here/loopback-peers.sh"

# The LAN: a child namespace joined by a veth pair, holding every 192.168.0.0/16 address.
unshare --net python3 "$here/direct_game_scan.py" responder >"$work/responder.log" 2>&1 &
lan_pid=$!
pids+=("$lan_pid")
wait_for_line "$work/responder.log" "responder listening" "$lan_pid"
ip link add scan0 type veth peer name scan1 netns "/proc/$lan_pid/ns/net"
ip addr add 10.200.0.1/30 dev scan0
ip link set scan0 up
nsenter --net="/proc/$lan_pid/ns/net" sh -c \
  'ip link set lo up && ip addr add 10.200.0.2/30 dev scan1 && ip link set scan1 up &&
   ip route add local 192.168.0.0/16 dev lo && ip route add local 203.0.113.0/24 dev lo'
ip route add 192.168.0.0/16 via 10.200.0.2

# Tunnel peers: a UDP echo and an HTTP-ish origin on loopback.
python3 "$here/tun_udp_flood.py" peers "$tunnel_origin" >"$work/peers.log" 2>&1 &
pids+=($!)
wait_for_line "$work/peers.log" "peers listening" "${pids[-1]}"

"$ref_bin" --listen "127.0.0.1:$ref_port" --mode reality --reality-private-key "$ref_key" --uuid "$ref_uuid" \
  --resolve echo.test=127.0.0.1 --resolve web.test=127.0.0.1 \
  --io-threads 4 >"$work/ref.log" 2>&1 &
ref_pid=$!
pids+=("$ref_pid")
wait_for_line "$work/ref.log" "listening on" "$ref_pid"

# Route tools for the client, for the game flows' fallback sockets: the physical default
# gateway is the LAN veth's far end, the adapter is listed under its index, and a host route
# through the gateway is installed for real (the public peers have no other route here).
# Addresses, DNS servers and the adapter's own routes are left as set by hand below.
p2p_config=""
client_env=()
if [ -n "${TAVO_SCAN_P2P:-}" ]; then
  mkdir "$work/System32"
  cat >"$work/System32/route.exe" <<'SH'
#!/usr/bin/env bash
case "${1,,}" in
  print)
    index=$(ip -o link show dev Korvane 2>/dev/null | cut -d: -f1)
    echo "${index:-0}...00 00 00 00 00 00 ...... Korvane"
    echo "          0.0.0.0          0.0.0.0       10.200.0.2       10.200.0.1     25"
    echo "       10.200.0.0  255.255.255.252         On-link        10.200.0.1    281" ;;
  add | delete)  # DEST mask MASK GATEWAY [metric N]
    bits=0
    for octet in ${4//./ }; do
      while [ "$octet" -gt 0 ]; do bits=$((bits + (octet & 1))); octet=$((octet >> 1)); done
    done
    ip route "$([ "${1,,}" = add ] && echo replace || echo del)" "$2/$bits" via "$5" ;;
esac
SH
  printf '#!/bin/sh\nexit 0\n' >"$work/System32/netsh.exe"
  cp "$work/System32/netsh.exe" "$work/System32/powershell.exe"
  chmod +x "$work/System32/"*
  client_env=("SystemRoot=$work")
  p2p_config='game_p2p_fallback_policy = "low_ping"
game_p2p_no_reply_packets = 2
game_p2p_no_reply_timeout_ms = 500'
fi

# Every probe's UDP flow through the tunnel keeps its place on the pool until it has been
# idle for minutes: room for a few hundred of them, so that the probes never run out of
# places by themselves.
cat >"$work/client.toml" <<TOML
mixed_listen = "127.0.0.1:$listen_port"
default_upstream = "local"
native_udp_enabled = ${TAVO_SCAN_NATIVE:-true}
pool_max_streams_per_conn = 256
$p2p_config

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

one_run() {  # mode soft-limit hard-limit (empty: left as it is)
  local log="$work/client-$1.log" out="$work/client-$1.out"
  local run_env=()
  [ "$1" = churn ] && run_env=("${client_env[@]}")
  env "${run_env[@]}" prlimit --nofile="$2:$3" "$client_bin" --config "$work/client.toml" >"$out" 2>"$log" &
  local client_pid=$!
  pids+=("$client_pid")
  wait_for_line "$out" "adapter \`Korvane\` active" "$client_pid"
  # No route tools here: the adapter's address and the fake range's route by hand.
  ip addr replace 10.7.0.2/24 dev Korvane
  ip link set Korvane up
  ip route replace 198.18.0.0/15 dev Korvane
  wait_for_line "$out" "listening on" "$client_pid"
  sleep 1  # the limit read first is the one the client has settled on
  local limit="$2 $( [ -n "$3" ] && echo "soft and hard" || echo "soft only")"
  if [ "$1" = churn ]; then
    echo "== $flows threads of short flows for ${TAVO_SCAN_CHURN} s, $hosts hosts each," \
      "${TAVO_SCAN_RATE:-as many} flows/s, descriptor limit $limit"
    python3 "$here/direct_game_scan.py" run --pid "$client_pid" --flows "$flows" --peers "$hosts" --mode churn \
      --seconds "$TAVO_SCAN_CHURN" --rate "${TAVO_SCAN_RATE:-0}" --p2p "${TAVO_SCAN_P2P:-0}" \
      --origin-port "$tunnel_origin" ||
      { tail -20 "$log" >&2; exit 1; }
  elif [ "$1" = idle ]; then
    echo "== $TAVO_SCAN_IDLE idle flows, descriptor limit $limit"
    python3 "$here/direct_game_scan.py" run --pid "$client_pid" --flows "$TAVO_SCAN_IDLE" --mode idle \
      --origin-port "$tunnel_origin" || { tail -20 "$log" >&2; exit 1; }
  else
    echo "== $flows flows $( [ "$1" = par ] && echo "at once" || echo "one after another"), descriptor limit $2"
    python3 "$here/direct_game_scan.py" run --pid "$client_pid" --flows "$flows" --peers "$peers" --mode "$1" \
      --origin-port "$tunnel_origin" || { tail -20 "$log" >&2; exit 1; }
  fi
  grep "egress failed" "$log" | sed "s/192.168.[0-9.]*:/PEER:/" | sort | uniq -c | head -3 || true
  echo "most frequent stderr lines (digits as N):"
  sed -E 's/[0-9]+/N/g' "$log" | cut -c1-150 | sort | uniq -c | sort -rn | head -4 || true
  echo "stderr lines: $(wc -l <"$log") in all; 'Too many open files': $(grep -c 'Too many open files' "$log" || true);" \
    "'could not bind app source port': $(grep -c 'could not bind app source port' "$log" || true);" \
    "'direct game UDP egress failed': $(grep -c 'direct game UDP egress failed' "$log" || true)"
  if [ "$1" = churn ] && [ -n "${TAVO_SCAN_P2P:-}" ]; then
    echo "game P2P lines: 'direct fallback socket active': $(grep -c 'game P2P direct fallback socket active' "$log" || true);" \
      "'direct fallback failed': $(grep -c 'game P2P direct fallback failed' "$log" || true);" \
      "'state=DirectOk': $(grep -c 'state=DirectOk' "$log" || true)"
  fi
  kill "$client_pid"
  wait "$client_pid" 2>/dev/null || true
}

if [ -n "${TAVO_SCAN_IDLE:-}" ]; then
  one_run idle "${TAVO_SCAN_NOFILE:-20000}" "${TAVO_SCAN_NOFILE:-20000}"
  exit
fi
if [ -z "${TAVO_SCAN_CHURN_ONLY:-}" ]; then
  one_run seq "$(ulimit -n)" "$(ulimit -n)"
  one_run par 4096 4096
fi
if [ -n "${TAVO_SCAN_CHURN:-}" ]; then
  nofile=${TAVO_SCAN_NOFILE:-4096}
  hosts=${TAVO_SCAN_HOSTS:-100}
  one_run churn "$nofile" "$( [ -n "${TAVO_SCAN_SOFT_ONLY:-}" ] || echo "$nofile")"
fi
