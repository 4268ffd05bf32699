# Shared set-up of the window tests and the desktop benchmark, sourced by
# them: a private work folder with the XDG folders and runtime folder the
# programs use, removed at exit with every process listed in `pids`, and the
# small helpers every script uses.

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  # The web engine's helper processes may still be writing their shader cache
  # for a moment after the program has gone: retry, and never fail on it.
  for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && break; sleep 0.5; done
  true
}
trap cleanup EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR=$work/run HOME=$work XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache

fail() { echo "FAIL: $*" >&2; exit 1; }
# waits until "$@" succeeds, at most $limit tenths of a second
wait_for() {
  local limit=$1; shift
  for _ in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
# check_requests FILE: the API's request log (BRIMAL_TEST_REQUESTS of
# brimal-window-test, --request-log of brimal-harness) holds requests and
# none was refused for its host or origin; prints the origins seen.
check_requests() {
  [ -s "$1" ] || fail "no request reached the API"
  ! grep -q '^refused ' "$1" || fail "the API refused: $(grep '^refused ' "$1" | sort | uniq -c | head -n 5)"
  echo "requests to the API, by origin: $(awk '{print $2}' "$1" | sort | uniq -c | awk '{print $2 " x" $1}' | paste -sd ' ')"
}
# the colour of one pixel of a screenshot file, as "r,g,b"
pixel_at() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r)],%[fx:int(255*p{$2,$3}.g)],%[fx:int(255*p{$2,$3}.b)]" info:; }
# start_sim BRIMAL_SIM: the simulated machine BR1A2B3C ("Line-A", stations 1
# and 2) on a pseudo-terminal, whose path it puts in `serial`.
start_sim() {
  "$1" --id BR1A2B3C --name Line-A --stations 1,2 >"$work/sim.out" 2>"$work/sim.err" &
  pids+=($!)
  wait_for 100 test -s "$work/sim.out" || fail "brimal-sim printed no path: $(cat "$work/sim.err")"
  serial=$(head -n 1 "$work/sim.out")
}
