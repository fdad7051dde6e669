# Sourced by the benchmark scripts that run the reference upstream and the client on
# loopback: the descriptor limit, the reference upstream's test identity and the ports,
# a work folder that goes with every process started into `pids`, wait_for_line, and the
# client started on a configuration of those peers.

# Every client holds sockets at the client, the upstream and the origin.
ulimit -Hn 1048576 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"

# The reference upstream's loopback test identity, as scripts/run.sh uses it.
ref_key=632f56c4253f5bdc64d8fa5357a5e6fba7cc171f8e2916f55802abd367cf0c4a
ref_public=97edd8cec7a49de59544279d3fb6aad753a66100a65b81033d21b7645decd566
ref_uuid=d8606ef4-5353-47da-9873-88a3deb2577c
ref_port=18443
listen_port=11080
tunnel_origin=18081
direct_origin=18082

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_line() {  # file text pid
  for _ in $(seq 200); do
    grep -q "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || { echo "process $3 ended:" >&2; cat "$1" >&2; exit 1; }
    sleep 0.05
  done
  echo "no '$2' in time:" >&2
  cat "$1" >&2
  exit 1
}

# Writes the client's configuration (one upstream, the reference upstream; a Direct rule for
# the direct origin's port) and starts the client; its pid is left in client_pid.
start_client() {  # client_bin pool_min_size pool_max_size
  cat >"$work/client.toml" <<TOML
mixed_listen = "127.0.0.1:$listen_port"
default_upstream = "local"
pool_min_size = $2
pool_max_size = $3
pool_max_streams_per_conn = 256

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

[[routing.rules]]
match_port = [$direct_origin]
action = { kind = "direct" }
TOML
  "$1" --config "$work/client.toml" >"$work/client.log" 2>&1 &
  client_pid=$!
  pids+=("$client_pid")
  wait_for_line "$work/client.log" "listening on" "$client_pid"
}
