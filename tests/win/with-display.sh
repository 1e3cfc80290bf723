#!/usr/bin/env bash
# Runs a command with an X display of its own, a private Xvfb: programs that
# run in parallel must not take each other's windows' focus or input.
set -euo pipefail
dir=$(mktemp -d)
# Xvfb takes the first free display number itself and writes it when ready.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" </dev/null >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 1 300); do
  [ -s "$dir/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$dir/display" ] || { echo "with-display: Xvfb did not start in 30 s" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$dir/display")
"$@"
