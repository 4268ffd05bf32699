#!/usr/bin/env bash
# The frames per second each tile of a 20-station preview wall shows in the
# desktop window, against the 12 it asks for, and the CPU the preview process
# (with its web engine's processes) uses meanwhile. Run by hand, under Xvfb and
# the port-9099 lock:
#   flock /tmp/brimal-9099.lock xvfb-run -a -s "-screen 0 1920x1080x24" bench/preview_wall.sh BUILD_DIR [seconds=20]
# The poster posts 1080 x 2400 JPEG frames with noise (about the size of a
# camera picture) to brimal-harness on 127.0.0.1:9099.
set -euo pipefail
build=$1 seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
poster=$here/../frontend/tests/browser/preview/streamPoster.mjs
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache

"$build/tests/harness/brimal-harness" --listen 127.0.0.1:9099 --serial /dev/null >"$work/harness.out" 2>/dev/null &
pids+=($!)
node "$poster" --api http://127.0.0.1:9099 --size 1080x2400 ${BRIMAL_BENCH_NOISE-"--noise"} >"$work/poster.out" 2>&1 &
pids+=($!)
sleep 1
stations=$(seq -s, 1 20 | sed 's/\([0-9][0-9]*\)/\1:1080:2400/g')
"$build/brimal" --preview-wall --device-id=A1B2C3 --stations="$stations" >/dev/null 2>&1 &
wall=$!
pids+=("$wall")
sleep 10   # every tile started, first frames made and shown

# CPU time (utime + stime, in clock ticks) of the wall and its descendants.
ticks() {
  local total=0 p
  for p in $(pstree -p -T "$wall" | grep -o '([0-9]*)' | tr -d '()'); do
    [ -r "/proc/$p/stat" ] && total=$(( total + $(awk '{print $14 + $15}' "/proc/$p/stat") ))
  done
  echo "$total"
}
before=$(ticks)
/usr/bin/python3 "$here/preview_wall_sampler.py" "$seconds" 10 2 20 1280 800 >"$work/fps.txt"
after=$(ticks)
hz=$(getconf CLK_TCK)
cat "$work/fps.txt"
echo "poster: $(grep 'posted per stream' "$work/poster.out" | tail -n 1)"
echo "frames: 1080 x 2400 JPEG, quality 88"
awk -v t=$(( after - before )) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "preview process CPU: %.0f %% of one core\n", 100 * t / hz / s }'
awk '/^tile/ { n++; sum += $3; if ($3 > 0.5) live++ } END { printf "tiles live: %d of %d, mean %.1f frames per second (asked for 12)\n", live, n, sum / n }' "$work/fps.txt"
