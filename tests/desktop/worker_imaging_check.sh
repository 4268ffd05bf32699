#!/usr/bin/env bash
# Runs worker_imaging_check under Xvfb with its own runtime, data and cache
# folders: tests/desktop/worker_imaging_check.sh PROGRAM [SCREENSHOT.png]
set -euo pipefail
program=$1
shot=${2:-}
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }
work=$(mktemp -d)
trap 'for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && break; sleep 0.5; done; true' EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
if [ -z "$shot" ]; then exec "$program"; fi
"$program" 3 &
check=$!
sleep 2.5
for _ in $(seq 40); do import -window root "$shot" 2>/dev/null && break; sleep 0.2; done
wait "$check"
