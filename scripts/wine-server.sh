#!/usr/bin/env bash
# Keeps one persistent wineserver alive for a test run (start) and ends it (stop).
set -euo pipefail
action=$1 prefix=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export WINEPREFIX=$prefix WINEDEBUG=-all
case $action in
  # The server must not keep ctest's output pipe open.
  start) "$here/wine-prefix.sh" "$prefix"; wineserver -p </dev/null >/dev/null 2>&1 ;;
  stop) wineserver -k 2>/dev/null || true ;;
esac
