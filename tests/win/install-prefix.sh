#!/usr/bin/env bash
# The installer tests' own Wine prefix, fresh for every run.
#   start PREFIX   creates the prefix (keeps one that was made for this run and
#                  not used yet) and starts its wineserver
#   stop PREFIX    ends the server and deletes the prefix (kept when
#                  QZ_KEEP_INSTALL_PREFIX is set, to look into it)
set -euo pipefail
action=$1 prefix=$(realpath -m "$2")
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)
case $action in
  start)
    mkdir -p "$(dirname "$prefix")"
    (
      # Not while a prefix is still being made for this run.
      flock 9
      if [ -e "$prefix/.qz-install-used" ] || { [ -e "$prefix" ] && [ ! -e "$prefix/.qz-ready" ]; }; then
        WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
        WINEPREFIX=$prefix timeout 60 wineserver -w 2>/dev/null || true
        rm -rf "$prefix"
      fi
    ) 9>"$prefix.lock"
    "$scripts/wine-server.sh" start "$prefix"
    touch "$prefix/.qz-install-used" ;;
  stop)
    "$scripts/wine-server.sh" stop "$prefix"
    if [ -z "${QZ_KEEP_INSTALL_PREFIX:-}" ]; then rm -rf "$prefix" "$prefix.lock"; fi ;;
  *) echo "usage: install-prefix.sh start|stop PREFIX" >&2; exit 2 ;;
esac
