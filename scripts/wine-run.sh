#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix (created on first use),
# never in the user's own ~/.wine.  Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
set -euo pipefail
prefix=$(realpath -m "$1"); shift  # Wine wants an absolute path
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$here/wine-prefix.sh" "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# A hung Windows program must not hang the test run.
exec timeout --kill-after=10 "${QZ_WINE_TIMEOUT:-900}" wine "$@"
