#!/usr/bin/env bash
# Runs a Windows program under Wine with the project's private Wine prefix: the test
# runner's cross-compiling emulator (scripts/build-windows.sh --test). Wine never fetches
# its Mono or Gecko add-ons (their loaders are turned off) and prints no debug channels.
#   bash scripts/wine-run.sh build-windows/base/base_test.exe --gtest_filter='Random*'
set -euo pipefail
cache=${TAVO_WINDOWS_CACHE:-$HOME/.cache/tavo-windows}
export WINEPREFIX=${WINEPREFIX:-$cache/wineprefix}
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot --init >/dev/null 2>&1 || true
fi
exec "$wine" "$@"
