#!/usr/bin/env bash
# Keeps one persistent wineserver alive for a test run (start) and ends it
# (stop); for a pool of prefixes (wine-pool, scripts/wine-pool.sh), one for
# each prefix of the pool, made first if need be.
set -euo pipefail
action=$1 prefix=$(realpath -m "$2")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ "$(basename "$prefix")" = wine-pool ]; then
  [ "$action" = start ] && "$here/wine-pool.sh" make "$prefix"
  [ -f "$prefix/size" ] || exit 0
  pids=()
  for member in $("$here/wine-pool.sh" members "$prefix"); do
    "$here/wine-server.sh" "$action" "$member" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  exit 0
fi
export WINEPREFIX=$prefix WINEDEBUG=-all
case $action in
  # The server outlives this script: it must hold none of ctest's pipes, or
  # ctest waits for it.
  start)
    "$here/wine-prefix.sh" "$prefix"
    for fd in /proc/$$/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] 2>/dev/null && eval "exec $fd>&-" 2>/dev/null
    done
    # A server already running for the prefix (a manual run) serves as well.
    setsid wineserver -p </dev/null >/dev/null 2>&1 || true
    # Start the prefix's services now, detached: started by the first test
    # program they would inherit its output pipe and keep ctest waiting.
    timeout 120 setsid wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true ;;
  # -k only signals the server: wait until it is gone, so that a prefix deleted
  # next is never still served (Wine finds a prefix's server by the folder's
  # inode, which a prefix made afterwards may get again).
  stop)
    wineserver -k 2>/dev/null || true
    timeout 60 wineserver -w 2>/dev/null || true ;;
esac
