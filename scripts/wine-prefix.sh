#!/usr/bin/env bash
# Creates a Wine prefix for tests if it does not exist yet: 64-bit with the
# 32-bit side (so both builds' programs run), no crash dialog, null graphics
# unless a test asks for a display.  Usage: wine-prefix.sh PREFIX
# The prefix is made beside its place and moved there when complete: one left
# half-made (a run stopped meanwhile) is made anew.
set -euo pipefail
prefix=$(realpath -m "$1")
[ -f "$prefix/.qz-ready" ] && exit 0
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
[ -f "$prefix/.qz-ready" ] && exit 0
final=$prefix
prefix=$final.making
for old in "$final" "$prefix"; do
  [ -e "$old" ] && {
    WINEPREFIX=$old timeout 60 wineserver -k 2>/dev/null || true
    WINEPREFIX=$old timeout 60 wineserver -w 2>/dev/null || true
    rm -rf "$old"
  }
done
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
# The prefix's wineserver and services outlive this script: they get none of
# our caller's pipes.
for fd in /proc/$$/fd/*; do
  fd=${fd##*/}
  [ "$fd" -gt 2 ] && [ "$fd" != 9 ] 2>/dev/null && eval "exec $fd>&-" 2>/dev/null
done
timeout 300 wineboot -i </dev/null >/dev/null 2>&1 || true
timeout 120 wineserver -w || true
timeout 60 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
timeout 60 wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v SimSun /d "WenQuanYi Micro Hei" /f >/dev/null 2>&1
# No window manager runs under Xvfb: Wine draws the window frames itself, and
# closing a window does not wait for a manager to withdraw it.
timeout 60 wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
timeout 120 wineserver -w || true
[ -f "$prefix/system.reg" ] || { echo "wine-prefix: could not create $final" >&2; exit 1; }
touch "$prefix/.qz-ready"
mv "$prefix" "$final"
