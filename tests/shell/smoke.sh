#!/usr/bin/env bash
# Starts tonvale-demo without a display, waits for the page to call its first
# command and keeps the window's screenshot in the artifacts directory.
# Usage: smoke.sh path/to/tonvale-demo artifacts-dir
set -euo pipefail
demo=$1
artifacts=$2
mkdir -p "$artifacts"
log="$artifacts/tonvale-demo-smoke.log"

export QTWEBENGINE_DISABLE_SANDBOX=1
export TONVALE_SMOKE_DIR="$artifacts"
# Without a display the offscreen platform renders in software; it starts
# faster and more predictably than Xvfb here.
[ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen

status=0
timeout 150 "$demo" >"$log" 2>&1 || status=$?
cat "$log"
if [ "$status" -ne 0 ]; then
  echo "smoke: tonvale-demo exited with status $status" >&2
  exit 1
fi
grep -q '^smoke: first command ' "$log" || { echo "smoke: the page called no command" >&2; exit 1; }
grep -q '^smoke: answered ok' "$log" || { echo "smoke: the first command failed" >&2; exit 1; }
[ -s "$artifacts/tonvale-demo.png" ] || { echo "smoke: no screenshot" >&2; exit 1; }
echo "smoke: passed, screenshot in $artifacts/tonvale-demo.png"
