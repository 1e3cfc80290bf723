#!/usr/bin/env bash
# A pool of Wine prefixes for one build's tests: test programs run in
# parallel, each in a prefix of its own for the time of its run
# (scripts/wine-run.sh takes the first free one, POOL/N.lock held meanwhile).
#   POOL/template  made once by wine-prefix.sh; no program runs in it
#   POOL/1 .. N    copies of the template: the program files of its Windows
#                  folder are hard links (Wine only reads them), everything
#                  else (registry, users, ini files, temp) is each one's own,
#                  about 50 MB a copy against 1.3 GB for the template
#   POOL/size      how many copies the runs use
# Usage: wine-pool.sh size          prints the pool size for this machine
#        wine-pool.sh make POOL [N] makes the template and copies 1..N (by
#                                   default as many as POOL/size or size says)
#        wine-pool.sh members POOL  prints the copies' paths
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Two prefixes for three cores, at least four: the programs spend most of
# their time waiting for frames (two cores ran two of them at 5 to 14 % busy),
# but some check frame rates and the wineservers need cores too. At most one
# per GB of available memory and what free disk leaves; QZ_WINE_POOL sets the
# size.
machine_size() {
  if [ -n "${QZ_WINE_POOL:-}" ]; then echo "$QZ_WINE_POOL"; return; fi
  local dir=${1:-.} cores mem disk n
  while [ ! -d "$dir" ]; do dir=$(dirname "$dir"); done
  cores=$(nproc)
  mem=$(awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo)
  # Free disk in units of 100 MB, less the template and 2 GB kept free.
  disk=$(( ($(df -Pk "$dir" | awk 'NR == 2 { print $4 }') / 1024 - 3300) / 100 ))
  n=$(( (cores * 2 + 2) / 3 ))
  [ "$n" -lt 4 ] && n=4
  [ "$mem" -lt "$n" ] && n=$mem
  [ "$disk" -lt "$n" ] && n=$disk
  [ "$n" -lt 1 ] && n=1
  echo "$n"
}

# Everything a program or Wine may write is copied; the Windows folder's
# program files are linked.
clone() {
  local src=$1 dst=$2 tmp=$2.tmp
  rm -rf "$tmp"
  cp -a --link "$src" "$tmp"
  find "$tmp" -type f ! \( -path "$tmp/drive_c/windows/*" -a \( -iname '*.dll' -o -iname '*.exe' \
    -o -iname '*.sys' -o -iname '*.drv' -o -iname '*.nls' -o -iname '*.ocx' -o -iname '*.cpl' \
    -o -iname '*.acm' -o -iname '*.tlb' -o -iname '*.vxd' -o -iname '*.ax' -o -iname '*.com' \) \) \
    -exec sh -c 'for f; do cp -p "$f" "$f.copy" && mv -f "$f.copy" "$f"; done' sh {} +
  mv "$tmp" "$dst"
}

case ${1:-} in
  size) machine_size "${2:-.}" ;;
  make)
    pool=$(realpath -m "$2")
    mkdir -p "$pool"
    exec 8>"$pool.lock"
    flock 8
    n=${3:-}
    [ -z "$n" ] && [ -f "$pool/size" ] && n=$(cat "$pool/size")
    [ -z "$n" ] && n=$(machine_size "$pool")
    "$here/wine-prefix.sh" "$pool/template"
    for i in $(seq 1 "$n"); do
      [ -f "$pool/$i/.qz-ready" ] || clone "$pool/template" "$pool/$i"
    done
    echo "$n" >"$pool/size.tmp" && mv -f "$pool/size.tmp" "$pool/size" ;;
  members)
    pool=$(realpath -m "$2")
    for i in $(seq 1 "$(cat "$pool/size")"); do echo "$pool/$i"; done ;;
  *) echo "usage: wine-pool.sh size | make POOL [N] | members POOL" >&2; exit 2 ;;
esac
