#!/usr/bin/env bash
# Drives one machine through every station action with curl alone.
#
#   tests/harness/curl_tour.sh BASE_URL MACHINE_ID
#
# BASE_URL is a running brimal-harness (e.g. http://127.0.0.1:9099); MACHINE_ID
# the machine's full id or a unique suffix of it.
set -euo pipefail
base=${1:?usage: curl_tour.sh BASE_URL MACHINE_ID}
id=${2:?usage: curl_tour.sh BASE_URL MACHINE_ID}

show() {  # method path [json body]
  echo "\$ curl -X $1 '$base$2'${3:+ -H 'Content-Type: application/json' -d '$3'}"
  if [ -n "${3:-}" ]; then
    curl -sS -X "$1" "$base$2" -H 'Content-Type: application/json' -d "$3" -w '[%{http_code}]\n'
  else
    curl -sS -X "$1" "$base$2" -w '[%{http_code}]\n'
  fi
}

show GET  "/$id/3/click?x=540&y=1200"
show POST "/api/v1/$id/3/double_click" '{"x":540,"y":1200,"interval":120}'
show GET  "/$id/3/slide?x=540&y=1800&x1=540&y1=600&dur=400"
show POST "/$id/3/slide" '{"x":100,"y":200,"x1":300,"y1":400,"control_points":[150,250,250,350]}'
show GET  "/$id/3/move?x=10.5&y=20&duration_ms=300"
show GET  "/$id/2/down"
show GET  "/$id/3/click?x=1&y=1"
show GET  "/$id/2/up"
show GET  "/$id/0/home"
show GET  "/$id/3/status"
lock=$(curl -sS "$base/$id/3/acquire_lock?timeout=5&lease=10")
echo "\$ curl -X GET '$base/$id/3/acquire_lock?timeout=5&lease=10'"
echo "$lock"
token=$(printf '%s' "$lock" | sed -n 's/.*"token":"\([0-9]*\)".*/\1/p')
show GET  "/$id/3/click?x=540&y=1200&token=$token"
show POST "/$id/3/status" "{\"token\":$token}"
show GET  "/$id/3/release_lock?token=$token"
show GET  "/$id/3/status?queue_timeout=abc"
show GET  "/$id/25/status"
show GET  "/$id/3/capture"
