#!/usr/bin/env bash
# Installs what is missing, builds the Release binaries and runs the client.
#
#   bash scripts/run.sh            the reference upstream on 127.0.0.1:8443 in the
#                                  background, then the client on deploy/tavo-client.toml;
#                                  the upstream is stopped when the client ends
#   bash scripts/run.sh ARGS...    only the client, with these arguments
#
# TAVO_PREBUILT=DIR uses the binaries of an existing build directory as they are (no
# package check, no build); the end-to-end test of this script uses it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"

# The reference upstream's identity for local runs. deploy/tavo-client.toml holds the
# public half of this key and the same user id; both are test values for loopback only.
ref_listen=127.0.0.1:8443
ref_reality_private_key=632f56c4253f5bdc64d8fa5357a5e6fba7cc171f8e2916f55802abd367cf0c4a
ref_uuid=d8606ef4-5353-47da-9873-88a3deb2577c

if [ -n "${TAVO_PREBUILT:-}" ]; then
  build=$TAVO_PREBUILT
else
  source "$here/deps.sh"
  tavo_install_deps
  build=build-release
  # Only the programs and what they link: a run does not wait for tests, benchmarks or tools.
  targets=(tavo-client)
  [ $# -eq 0 ] && targets+=(tavo-ref-upstream)
  tavo_build_release "$build" "${targets[@]}"
fi
client="$build/sorvel/client/tavo-client"

if [ $# -gt 0 ]; then
  exec "$client" "$@"
fi

ref_log=$(mktemp)
"$build/tests/support/ref_upstream/tavo-ref-upstream" --listen "$ref_listen" --mode reality \
  --reality-private-key "$ref_reality_private_key" --uuid "$ref_uuid" >"$ref_log" 2>&1 &
ref_pid=$!
stop_ref() {
  kill "$ref_pid" 2>/dev/null || true
  wait "$ref_pid" 2>/dev/null || true
  rm -f "$ref_log"
}
trap stop_ref EXIT

# Wait until it listens (it prints its address first), or report why it did not start.
for _ in $(seq 100); do
  grep -q "listening on" "$ref_log" && break
  if ! kill -0 "$ref_pid" 2>/dev/null; then
    echo "the reference upstream did not start:" >&2
    cat "$ref_log" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q "listening on" "$ref_log" || { echo "the reference upstream did not start in time" >&2; exit 1; }
echo "reference upstream (reality mode) listening on $ref_listen" >&2

status=0
"$client" --config deploy/tavo-client.toml || status=$?
exit "$status"
