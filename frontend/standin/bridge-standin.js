// Stand-in bridge for running the page in a plain browser against the test
// server's bridge gateway (never shipped). It defines the same `window.brimal`
// globals as the desktop shell (see BRIDGE.md):
//   - bound calls go to `POST /call` {"object","method","args"} and resolve
//     with its "result" or reject with an Error carrying its "error";
//   - events come from `GET /events` (an EventSource opened at the first
//     subscription);
//   - window operations do nothing (their calls are recorded for tests).
// Served as a classic script before the page's own scripts, for example
//   <script src="/bridge-standin.js" data-api-address="http://127.0.0.1:PORT"></script>
// `data-api-address` (or window.__BRIMAL_API_ADDRESS__) is the address of the
// API this page should use: it replaces every `apiAddress` in a bound result,
// so the page reaches the test server's port instead of the shipped one.
// `data-objects` names the bound objects (comma-separated, default "App").
(function () {
  "use strict";

  var script = document.currentScript;
  var data = (script && script.dataset) || {};
  var apiAddress = data.apiAddress || window.__BRIMAL_API_ADDRESS__ || "";
  var objectNames = (data.objects || "App")
    .split(",")
    .map(function (name) {
      return name.trim();
    })
    .filter(Boolean);

  function withApiAddress(value) {
    if (!apiAddress || value === null || typeof value !== "object") return value;
    if (Array.isArray(value)) return value.map(withApiAddress);
    var out = {};
    Object.keys(value).forEach(function (key) {
      out[key] =
        key === "apiAddress" && typeof value[key] === "string" ? apiAddress : withApiAddress(value[key]);
    });
    return out;
  }

  function call(object, method, args) {
    return fetch("/call", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ object: object, method: method, args: args }),
    })
      .then(function (response) {
        return response.json().catch(function () {
          throw new Error("bridge gateway answered " + response.status + " without JSON");
        });
      })
      .then(function (reply) {
        if (reply && typeof reply.error === "string") throw new Error(reply.error);
        return withApiAddress(reply ? reply.result : undefined);
      });
  }

  // A bound object answers every method name; the gateway refuses the ones
  // that do not exist. "then" stays undefined so that the object is never
  // taken for a promise.
  function boundObject(object) {
    return new Proxy(
      {},
      {
        get: function (_target, method) {
          if (typeof method !== "string" || method === "then" || method === "toJSON") return undefined;
          return function () {
            return call(object, method, Array.prototype.slice.call(arguments));
          };
        },
      }
    );
  }

  // Events: one EventSource for the page, one listener per event name, added
  // when the page first subscribes to that name.
  var source = null;
  var handlers = {};
  var markOpen;
  var eventsReady = new Promise(function (resolve) {
    markOpen = resolve;
  });

  function listen(name) {
    if (!source) {
      source = new EventSource("/events");
      source.addEventListener("open", function () {
        markOpen();
      });
    }
    source.addEventListener(name, function (event) {
      var value;
      try {
        value = JSON.parse(event.data);
      } catch (error) {
        console.error("bridge stand-in: event " + name + " carries no JSON", error);
        return;
      }
      (handlers[name] || []).slice().forEach(function (callback) {
        callback(value);
      });
    });
  }

  function eventsOn(name, callback) {
    if (!handlers[name]) {
      handlers[name] = [];
      listen(name);
    }
    handlers[name].push(callback);
    var on = true;
    return function () {
      if (!on) return;
      on = false;
      var list = handlers[name];
      var at = list.indexOf(callback);
      if (at >= 0) list.splice(at, 1);
    };
  }

  var runtimeCalls = [];
  function noop(name, result) {
    return function () {
      runtimeCalls.push({ op: name, args: Array.prototype.slice.call(arguments) });
      return Promise.resolve(typeof result === "function" ? result() : result);
    };
  }

  // The page operations of src/shell/runtime_ops.h (the shell's unit tests
  // hold this object to that list).
  var brimal = {
    runtime: {
      EventsOn: eventsOn,
      WindowSetAlwaysOnTop: noop("WindowSetAlwaysOnTop"),
      WindowCenter: noop("WindowCenter"),
      WindowSetSize: noop("WindowSetSize"),
      WindowSetPosition: noop("WindowSetPosition"),
      WindowGetPosition: noop("WindowGetPosition", function () {
        return { x: window.screenX, y: window.screenY };
      }),
      Screens: noop("Screens", function () {
        return [
          {
            isCurrent: true,
            isPrimary: true,
            size: { width: window.screen.width, height: window.screen.height },
          },
        ];
      }),
      Quit: noop("Quit"),
      PageMounted: noop("PageMounted"),
    },
  };
  objectNames.forEach(function (name) {
    brimal[name] = boundObject(name);
  });
  window.brimal = brimal;

  // For tests driving the page: the recorded window operations and a promise
  // that settles once the event stream is open.
  window.__brimalStandin = { apiAddress: apiAddress, runtimeCalls: runtimeCalls, eventsReady: eventsReady };
})();
