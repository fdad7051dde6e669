#!/usr/bin/env bash
# Runs any command (a test binary, the client, curl) in a fresh network namespace with
# only loopback up, so nothing it starts can reach a real network.
#   bash scripts/in-netns.sh build/base/base_test --gtest_filter='IpParse.*'
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/deps.sh"
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
tavo_in_netns "$@"
