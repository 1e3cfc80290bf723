#!/usr/bin/env bash
# Checks that a DLL exports exactly the given names.
# Usage: check-exports.sh OBJDUMP DLL NAME...
set -euo pipefail
objdump=$1 dll=$2; shift 2
got=$("$objdump" -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^[ \t]*\[/ {print $NF; next} t && NF==0 {t=0}' | sort)
want=$(printf '%s\n' "$@" | sort)
if [ "$got" != "$want" ]; then
  echo "exports of $dll:"; echo "$got"; echo "expected:"; echo "$want"
  exit 1
fi
echo "exports: $(echo $got)"
