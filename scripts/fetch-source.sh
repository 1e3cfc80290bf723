#!/usr/bin/env bash
# Downloads a Debian source package (the .dsc and its archives) into a
# directory and unpacks it into DIR/src, once: the client tiers build their
# hosts from it. apt-get source needs a deb-src line; as root one is added for
# the sources the machine already uses. Downloads of several tiers at once
# take turns.
#   Usage: scripts/fetch-source.sh PACKAGE DIR
#   Exit code 0 when DIR/src holds the unpacked source; 2 (with the reason on
#   stderr) when it cannot be had.
set -uo pipefail
package=${1:?usage: fetch-source.sh PACKAGE DIR}
dir=${2:?usage: fetch-source.sh PACKAGE DIR}
skip() { echo "fetch-source: $*" >&2; exit 2; }
[ -f "$dir/src/.qz-unpacked" ] && exit 0

unpack() {
  local dsc
  dsc=$(ls "$dir/${package}"_*.dsc | head -n 1)
  command -v dpkg-source >/dev/null || skip "dpkg-source is missing"
  rm -rf "$dir/src"
  (cd "$dir" && dpkg-source -x --no-check "$dsc" src >/dev/null 2>&1) ||
    { rm -rf "$dir/src"; skip "could not unpack $dsc"; }
  touch "$dir/src/.qz-unpacked"
  exit 0
}
ls "$dir/${package}"_*.dsc >/dev/null 2>&1 && unpack
command -v apt-get >/dev/null || skip "no apt-get to fetch the $package source package"
exec 8>"${TMPDIR:-/tmp}/qz-fetch-source.lock"
flock 8
(cd "$dir" && apt-get source --download-only "$package" >/dev/null 2>&1) && unpack
[ "$(id -u)" = 0 ] || skip "apt-get source $package failed and no deb-src line can be added (not root)"
list=/etc/apt/sources.list.d/qz-deb-src.sources
if [ ! -f "$list" ]; then
  found=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # Every deb stanza again as deb-src.
    sed -n '/^Types:.*\bdeb\b/,/^$/p' "$f" | sed 's/^Types:.*/Types: deb-src/' >>"$list.new"
    echo >>"$list.new"
    found=1
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"${list%.sources}.list.new"
    [ -s "${list%.sources}.list.new" ] && mv "${list%.sources}.list.new" "${list%.sources}.list" && found=1
    rm -f "${list%.sources}.list.new"
  fi
  if [ -f "$list.new" ] && grep -q '^URIs:' "$list.new"; then mv "$list.new" "$list"; else rm -f "$list.new"; fi
  [ $found = 1 ] || skip "no apt source to derive a deb-src line from"
fi
apt-get update -qq >/dev/null 2>&1 || skip "apt-get update failed"
(cd "$dir" && apt-get source --download-only "$package" >/dev/null 2>&1) ||
  skip "apt-get source $package failed (no network or no deb-src)"
unpack
