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
cmake --build build-release -j "$(nproc)"

client=build-release/sorvel/client/tavo-client
if [ ! -x "$client" ]; then
  echo "run.sh: the build succeeded, but the tavo-client program is not part of this build yet." >&2
  exit 1
fi
exec "$client" "$@"
