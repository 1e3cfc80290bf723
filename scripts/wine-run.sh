#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix (created on first use),
# never in the user's own ~/.wine.  Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
# A PREFIX named wine-pool is a pool of prefixes (scripts/wine-pool.sh): the
# program runs in the first one no other program holds, alone in it until it
# ends.
set -euo pipefail
prefix=$(realpath -m "$1"); shift  # Wine wants an absolute path
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# No Mono or Gecko installer dialogs; the caller's overrides come after.
export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
timeout=${QZ_WINE_TIMEOUT:-900}

if [ "$(basename "$prefix")" != wine-pool ]; then
  "$here/wine-prefix.sh" "$prefix"
  export WINEPREFIX=$prefix
  # A hung Windows program must not hang the test run.
  exec timeout --kill-after=10 "$timeout" wine "$@"
fi

pool=$prefix
[ -f "$pool/size" ] && [ -f "$pool/template/.qz-ready" ] || "$here/wine-pool.sh" make "$pool"
size=$(cat "$pool/size")
# More programs at once than prefixes wait for one.
while :; do
  for i in $(seq 1 "$size"); do
    exec 9>"$pool/$i.lock"
    if flock -n 9; then
      prefix=$pool/$i
      break 2
    fi
  done
  exec 9>&-
  sleep 0.5
done
[ -f "$prefix/.qz-ready" ] || "$here/wine-pool.sh" make "$pool"
export WINEPREFIX=$prefix
# The lock is this script's: the program, the prefix's services and its
# wineserver (when this program starts them) must not inherit it, or the
# prefix stays taken after the program ends. Nor do they get our output: a
# service the program starts on demand lives until the prefix's server
# ends, and our caller (ctest) would wait for it. The program writes into a
# file that is followed until the program ends.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
child=
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null' TERM INT HUP
trap 'rm -f "$out"' EXIT
timeout --kill-after=10 "$timeout" wine "$@" 9>&- <&0 >"$out" 2>&1 &
child=$!
tail -n +1 -s 0.1 --pid="$child" -f "$out" 9>&- &
follower=$!
while :; do
  rc=0
  wait "$child" || rc=$?
  kill -0 "$child" 2>/dev/null || break
done
wait "$follower" || true
exit "$rc"
