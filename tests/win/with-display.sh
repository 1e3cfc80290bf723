#!/usr/bin/env bash
# Runs a command with an X display: the caller's when it has one, else a
# private Xvfb for this command alone.
set -euo pipefail
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$@"
