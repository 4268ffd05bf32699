#!/usr/bin/env bash
# Drives one machine through every station action with curl alone, and fails
# (exit 1, each unexpected reply named on standard error) when a step answers
# with another status than the one it expects.
#
#   tests/harness/curl_tour.sh BASE_URL MACHINE_ID
#
# BASE_URL is a running brimal-harness (e.g. http://127.0.0.1:9099); MACHINE_ID
# the machine's full id or a unique suffix of it.
set -euo pipefail
usage="usage: curl_tour.sh BASE_URL MACHINE_ID"
if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  echo "$usage"
  echo "Drives one machine of a running brimal-harness through every station action with curl;"
  echo "exits 1 when a step answers with an unexpected status."
  exit 0
fi
base=${1:?$usage}
id=${2:?$usage}

failed=0
body=$(mktemp)
trap 'rm -f "$body"' EXIT

# step STATUS METHOD PATH [JSON BODY]: shows the request and the reply; the
# reply's body is left in $body.
step() {
  local want=$1 method=$2 path=$3 json=${4:-} got
  echo "\$ curl -X $method '$base$path'${json:+ -H 'Content-Type: application/json' -d '$json'}"
  if [ -n "$json" ]; then
    got=$(curl -sS -o "$body" -w '%{http_code}' -X "$method" "$base$path" -H 'Content-Type: application/json' \
      -d "$json") || true
  else
    got=$(curl -sS -o "$body" -w '%{http_code}' -X "$method" "$base$path") || true
  fi
  cat "$body"
  echo "[$got]"
  if [ "$got" != "$want" ]; then
    echo "curl_tour.sh: $method $path: expected status $want, got $got" >&2
    failed=1
  fi
}

step 200 GET  "/$id/3/click?x=540&y=1200"
step 200 POST "/api/v1/$id/3/double_click" '{"x":540,"y":1200,"interval":120}'
step 200 GET  "/$id/3/slide?x=540&y=1800&x1=540&y1=600&dur=400"
step 200 POST "/$id/3/slide" '{"x":100,"y":200,"x1":300,"y1":400,"control_points":[150,250,250,350]}'
step 200 GET  "/$id/3/move?x=10.5&y=20&duration_ms=300"
step 200 GET  "/$id/2/down"
step 400 GET  "/$id/3/click?x=1&y=1"  # refused while station 2 is held down
step 200 GET  "/$id/2/up"
step 200 GET  "/$id/0/home"
step 200 GET  "/$id/3/status"
step 200 GET  "/$id/3/acquire_lock?timeout=5&lease=10"
token=$(sed -n 's/.*"token":"\([0-9]*\)".*/\1/p' "$body")
step 200 GET  "/$id/3/click?x=540&y=1200&token=$token"
step 200 POST "/$id/3/status" "{\"token\":${token:-0}}"
step 200 GET  "/$id/3/release_lock?token=$token"
step 400 GET  "/$id/3/status?queue_timeout=abc"
step 400 GET  "/$id/25/status"
step 503 GET  "/$id/3/capture"  # no screenshot service in the harness
exit $failed
