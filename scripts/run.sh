#!/usr/bin/env bash
# Installs what is missing, builds the Release binary and runs the client with the
# arguments given.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
cd "$root"
source "$here/deps.sh"
tavo_install_deps

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_TESTS=OFF -DTAVO_BENCH=OFF >/dev/null
# Only the program and what it links: a run does not wait for tests, benchmarks or tools.
cmake --build build-release -j "$(nproc)" --target tavo-client

exec build-release/sorvel/client/tavo-client "$@"
