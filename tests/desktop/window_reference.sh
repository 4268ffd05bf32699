#!/usr/bin/env bash
# The API panel in the console window, run under Xvfb:
#   tests/desktop/window_reference.sh BRIMAL_WINDOW_TEST X_WINDOW BRIMAL_SIM
# With a simulated machine listed, a page script opens the panel and follows each link of its navigation, last
# to first: every heading shows below the options bar that stays at the top.
# Set BRIMAL_WINDOW_SHOTS=DIR to keep the screenshot.
set -euo pipefail
brimal=$1
sim=$3
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run under xvfb-run" >&2; exit 1; }

. "$(dirname "$0")/window_test_lib.sh"
shots=${BRIMAL_WINDOW_SHOTS:-$work}

cat >"$work/page.js" <<'JS'
(function () {
  "use strict";
  if (window.top !== window) return;
  var handler = window.webkit.messageHandlers.brimalTest;
  function post(o) { handler.postMessage(JSON.stringify(o)); }
  function later(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
  async function until(find) {
    for (var i = 0; i < 600; i++) { var found = find(); if (found) return found; await later(100); }
    throw new Error("never found");
  }
  async function run() {
    var open = await until(function () {
      return Array.prototype.find.call(document.querySelectorAll("button"), function (b) { return b.textContent.trim() === "API 调用"; });
    });
    open.click();
    var bar = await until(function () { return document.querySelector(".reference-content > .options"); });
    var links = Array.prototype.slice.call(document.querySelectorAll(".reference-nav a")).reverse();
    var seen = [];
    for (var i = 0; i < links.length; i++) {
      var target = links[i].getAttribute("href").slice(1);
      links[i].click();
      var heading = document.getElementById(target).querySelector("h2, h3");
      // Scrolling may be smooth: wait until the heading stands still.
      var last = NaN;
      for (var n = 0; n < 50; n++) {
        await later(100);
        var top = heading.getBoundingClientRect().top;
        if (top === last) break;
        last = top;
      }
      seen.push({ target: target, heading: Math.round(last), barBottom: Math.round(bar.getBoundingClientRect().bottom) });
    }
    post({ links: seen });
  }
  window.addEventListener("DOMContentLoaded", function () {
    run().catch(function (e) { post({ failed: String(e) }); });
  });
})();
JS

start_sim "$sim"
BRIMAL_TEST_SERIALS=$serial BRIMAL_TEST_REPORT=$work/report BRIMAL_TEST_SCRIPT=$work/page.js "$brimal" >"$work/console.out" 2>"$work/console.err" &
console=$!
pids+=("$console")
wait_for 900 grep -q '^probe ' "$work/report" 2>/dev/null ||
  fail "the page script reported nothing: $(tail -n 5 "$work/console.err")"
line=$(sed -n 's/^probe //p' "$work/report" | head -n 1)
import -window root "$shots/reference.png"
python3 - "$line" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
if "failed" in r:
    sys.exit("FAIL: the page script failed: " + r["failed"])
links = r["links"]
if len(links) < 5:
    sys.exit("FAIL: the navigation has %d links" % len(links))
under = [l for l in links if l["heading"] < l["barBottom"]]
print("links followed: %d; heading tops below the bar's bottom: %s" %
      (len(links), ", ".join("%s %d/%d" % (l["target"], l["heading"], l["barBottom"]) for l in links)))
if under:
    sys.exit("FAIL: headings under the options bar: %s" % under)
PY
kill -TERM "$console"
wait "$console" || fail "the console exited $?"
