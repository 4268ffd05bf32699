// Page side of the calibration window test and its benchmark, put into the
// console page by brimal-window-test (BRIMAL_TEST_SCRIPT) after a first line
// that sets `brimalCalibration`:
//   { machine, station, camera: { width, height } | null, quad: [{x,y}...] | null, noOpen?: true }
// It binds the web engine's (mock) camera to the machine in the page's
// storage (a crop of the given camera size when asked), opens the station's
// calibration view through the homing dialog (with `noOpen`, it opens none
// and reports { ready: true } once bound; F7 then opens it), and then reports, as JSON
// texts to the "brimalTest" handler:
//   { view: { frame, stage, corners, label, canvas, scale, controlError } }  once the view plays
//   { mouse: { x, y } }                                        pointer moves, at most 10 a second
//   { paused: true | false }                                   F9 paused or resumed the enhancer
//   { final: { image, exposure, gain } }                       F8 took the final preview (the image's
//     size, or the failure) and read the camera routes from the page (their HTTP statuses)
//   { second: { ... } }                                        each second: the enhancer's frames,
//     the page's animation frames, a 10 ms timer's rate and longest gap, pointer moves, overlay
//     updates, the time from a move to the
//     overlay's update and to the next animation frame, the corners, the zoom, the last wheel event
//     and the enhanced canvas's pixels
(function () {
  "use strict";
  var config = window.brimalCalibration;
  if (!config || window.top !== window) return;
  var handler = window.webkit.messageHandlers.brimalTest;
  function post(o) { handler.postMessage(JSON.stringify(o)); }
  var STORE = "brimal-camera-config-v1";

  // ---- counting the enhancer's draws: WebGL draws into the enhanced canvas;
  // while paused (the benchmark's baseline) its uploads and draws are skipped ----
  var enhancedDraws = 0, paused = false;
  function isEnhanced(canvas) { return canvas && canvas.closest && canvas.closest(".camera-stage") !== null; }
  [window.WebGLRenderingContext, window.WebGL2RenderingContext].forEach(function (type) {
    if (!type) return;
    ["drawArrays", "drawElements", "texImage2D"].forEach(function (name) {
      var call = type.prototype[name];
      var draws = name !== "texImage2D";
      type.prototype[name] = function () {
        if (isEnhanced(this.canvas)) {
          if (paused) return undefined;
          if (draws) enhancedDraws++;
        }
        return call.apply(this, arguments);
      };
    });
  });

  // ---- binding the camera (then a reload, so that the console reads it) ----
  function bound() {
    try { return Boolean((JSON.parse(localStorage.getItem(STORE) || "{}")[config.machine] || {}).camera); }
    catch (e) { return false; }
  }
  // The first video input that opens at exactly the asked size (any one
  // without a size).
  function pickCamera(inputs) {
    if (!inputs.length) return Promise.reject(new Error("no video input at that size"));
    if (!config.camera) return Promise.resolve(inputs[0]);
    var size = { width: { exact: config.camera.width }, height: { exact: config.camera.height } };
    return navigator.mediaDevices.getUserMedia({ video: Object.assign({ deviceId: { exact: inputs[0].deviceId } }, size) })
      .then(function (stream) {
        stream.getTracks().forEach(function (t) { t.stop(); });
        return inputs[0];
      }, function () { return pickCamera(inputs.slice(1)); });
  }
  function bind() {
    return navigator.mediaDevices.getUserMedia({ video: true }).then(function (stream) {
      stream.getTracks().forEach(function (t) { t.stop(); });
      return navigator.mediaDevices.enumerateDevices();
    }).then(function (devices) {
      return pickCamera(devices.filter(function (d) { return d.kind === "videoinput"; }));
    }).then(function (camera) {
      var record = { camera: { id: camera.deviceId, name: camera.label || "mock camera", deviceId: camera.deviceId } };
      if (config.camera) {
        var w = config.camera.width, h = config.camera.height;
        var quad = config.quad || [{ x: w * 0.3, y: h * 0.2 }, { x: w * 0.7, y: h * 0.2 }, { x: w * 0.7, y: h * 0.8 }, { x: w * 0.3, y: h * 0.8 }];
        var crops = {};
        crops[config.station] = { points: quad, outputWidth: 1080, outputHeight: 2400, sourceWidth: w, sourceHeight: h,
          coordinateSpace: "source-pixels" };
        record.cameraCrops = crops;
      }
      var all = {};
      all[config.machine] = record;
      localStorage.setItem(STORE, JSON.stringify(all));
      post({ bound: { camera: record.camera.name } });
      location.reload();
    });
  }

  // ---- opening the view ----
  function until(test, what, limitMs) {
    var start = performance.now();
    return new Promise(function (resolve, reject) {
      (function poll() {
        var found = test();
        if (found) return resolve(found);
        if (performance.now() - start > limitMs) return reject(new Error("timed out waiting for " + what));
        setTimeout(poll, 100);
      })();
    });
  }
  function buttonWith(root, text) {
    var buttons = root ? root.querySelectorAll("button") : [];
    for (var i = 0; i < buttons.length; i++) if (buttons[i].textContent.indexOf(text) >= 0 && !buttons[i].disabled) return buttons[i];
    return null;
  }
  function dialogWith(text) {
    var dialogs = document.querySelectorAll('[role="dialog"]');
    for (var i = 0; i < dialogs.length; i++) if (dialogs[i].textContent.indexOf(text) >= 0) return dialogs[i];
    return null;
  }
  function view() { return document.querySelector('[data-view="calibration"]'); }
  function rect(el) {
    var r = el.getBoundingClientRect();
    return { x: r.left, y: r.top, width: r.width, height: r.height };
  }
  function corners() {
    var out = [];
    document.querySelectorAll('[data-view="calibration"] .crop-handle-hit').forEach(function (h) {
      var r = h.getBoundingClientRect();
      out[Number(h.getAttribute("data-corner"))] = { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    return out;
  }
  function zoomText() {
    var value = document.querySelector('[data-view="calibration"] .zoom-value');
    return value ? value.textContent.trim() : "";
  }
  var lastWheel = null;
  window.addEventListener("wheel", function (e) { lastWheel = { deltaY: e.deltaY, deltaMode: e.deltaMode }; }, true);
  function label() {
    var img = document.querySelector('[data-view="calibration"] .quad-overlay');
    return img ? img.getAttribute("aria-label") : "";
  }
  // The enhanced canvas's picture, scaled down: its size, mean and spread of the grey level.
  function canvasPixels() {
    var canvas = document.querySelector('[data-view="calibration"] .camera-stage canvas');
    if (!canvas || !canvas.width) return null;
    var probe = document.createElement("canvas");
    probe.width = 64; probe.height = 36;
    var ctx = probe.getContext("2d");
    ctx.drawImage(canvas, 0, 0, 64, 36);
    var d = ctx.getImageData(0, 0, 64, 36).data, n = d.length / 4, sum = 0, sq = 0;
    for (var i = 0; i < d.length; i += 4) { var g = (d[i] + d[i + 1] + d[i + 2]) / 3; sum += g; sq += g * g; }
    var mean = sum / n;
    return { width: canvas.width, height: canvas.height, shown: getComputedStyle(canvas.parentElement).display !== "none",
             mean: Number(mean.toFixed(1)), spread: Number(Math.sqrt(Math.max(0, sq / n - mean * mean)).toFixed(1)) };
  }

  function open() {
    return until(function () {
      var row = document.querySelector('tr[data-station="' + config.station + '"]');
      return row && (buttonWith(row, "区域已设置") || buttonWith(row, "摄像头裁剪"));
    }, "the station's calibration button", 60000).then(function (button) {
      button.click();
      return until(function () { return buttonWith(dialogWith("整机归零"), "确认并归零"); }, "the homing dialog", 10000);
    }).then(function (confirm) {
      confirm.click();
      return until(function () {
        var frame = view() && view().querySelector('[data-toolbar="frame"]');
        return frame && /\d+ × \d+/.test(frame.textContent) && corners().length === 4 ? frame : null;
      }, "the calibration view playing", 60000);
    }).then(function (frame) {
      setTimeout(function () {
        var error = view().querySelector(".control-error");
        post({ view: { frame: frame.textContent.trim(), stage: rect(view().querySelector(".camera-stage")), corners: corners(),
                       label: label(), canvas: canvasPixels(), scale: window.devicePixelRatio,
                       controlError: error ? error.textContent : "" } });
        measure();
      }, 1500);
    });
  }

  // ---- measuring, each second ----
  var moves = 0, updates = 0, frames = 0, lastMove = -1, toUpdate = [], toFrame = [], waitingFrame = [];
  var lastMousePost = 0, mouse = null;
  function measure() {
    var outline = document.querySelector('[data-view="calibration"] .crop-quad');
    new MutationObserver(function () {
      updates++;
      if (lastMove >= 0) {
        var now = performance.now();
        toUpdate.push(now - lastMove);
        waitingFrame.push(lastMove);
        lastMove = -1;
      }
    }).observe(outline, { attributes: true });
    (function frame(now) {
      frames++;
      waitingFrame.forEach(function (t) { toFrame.push(now - t); });
      waitingFrame = [];
      requestAnimationFrame(frame);
    })(performance.now());
    // A 10 ms timer: its rate and longest gap tell how long the page's main thread was held.
    var ticks = 0, lastTick = performance.now(), longestGap = 0;
    setInterval(function () {
      var now = performance.now();
      ticks++;
      longestGap = Math.max(longestGap, now - lastTick);
      lastTick = now;
    }, 10);
    var last = performance.now(), lastDraws = enhancedDraws;
    function q(list, p) {
      if (!list.length) return null;
      var s = list.slice().sort(function (a, b) { return a - b; });
      return Number(s[Math.min(s.length - 1, Math.floor(p * s.length))].toFixed(1));
    }
    setInterval(function () {
      var now = performance.now(), s = (now - last) / 1000;
      post({ second: { seconds: Number(s.toFixed(2)), enhancer: Number(((enhancedDraws - lastDraws) / s).toFixed(1)),
                       frames: Number((frames / s).toFixed(1)), ticks: Number((ticks / s).toFixed(1)),
                       longestGap: Number(longestGap.toFixed(1)), moves: Number((moves / s).toFixed(1)),
                       updates: Number((updates / s).toFixed(1)), moveToUpdate: toUpdate.slice(), moveToFrame: toFrame.slice(),
                       medianToUpdate: q(toUpdate, 0.5), medianToFrame: q(toFrame, 0.5),
                       corners: corners(), label: label(), zoom: zoomText(), wheel: lastWheel, canvas: canvasPixels() } });
      last = now; lastDraws = enhancedDraws;
      moves = updates = frames = ticks = 0; longestGap = 0; toUpdate = []; toFrame = [];
    }, 1000);
  }
  window.addEventListener("pointermove", function (e) {
    moves++;
    lastMove = performance.now();
    mouse = { x: e.clientX, y: e.clientY };
    if (lastMove - lastMousePost > 100) { lastMousePost = lastMove; post({ mouse: mouse }); }
  }, true);
  // The last position also when the moves stop.
  setInterval(function () { if (mouse) { post({ mouse: mouse }); mouse = null; } }, 200);

  // F9 pauses the enhancer's uploads and draws, and resumes them.
  window.addEventListener("keydown", function (e) {
    if (e.key !== "F9") return;
    paused = !paused;
    post({ paused: paused });
  }, true);

  // F8: the view's final preview, a screenshot through the local API that
  // the page itself answers (saving the view first when asked), and the
  // camera routes read from the page.
  function finalPreview() {
    var api = "http://127.0.0.1:9099/internal/camera/";
    var statuses = ["exposure", "gain"].map(function (route) {
      return fetch(api + route + "?camera=" + encodeURIComponent("Mock video device 1"), { cache: "no-store" })
        .then(function (r) { return r.status; }, function (err) { return String(err); });
    });
    var image = until(function () { return buttonWith(view(), "最终预览"); }, "the final preview button", 10000)
      .then(function (button) {
        button.click();
        return until(function () {
          var save = buttonWith(dialogWith("先保存工位设置"), "保存并预览");
          if (save) save.click();
          var img = document.querySelector(".preview-dialog img");
          return img && img.naturalWidth ? img : null;
        }, "the final preview's image", 60000);
      })
      .then(function (img) { return [img.naturalWidth, img.naturalHeight]; }, function (err) { return String(err); });
    Promise.all([image].concat(statuses)).then(function (r) {
      post({ final: { image: r[0], exposure: r[1], gain: r[2] } });
    });
  }
  window.addEventListener("keydown", function (e) { if (e.key === "F8") finalPreview(); }, true);
  // F7: with `noOpen`, the view is opened now (once).
  var opened = false;
  window.addEventListener("keydown", function (e) {
    if (e.key !== "F7" || !config.noOpen || opened) return;
    opened = true;
    open().catch(function (err) { post({ error: String(err && err.message || err) }); });
  }, true);

  function start() {
    var run = bound() ? (config.noOpen ? Promise.resolve(post({ ready: true })) : open()) : bind();
    run.catch(function (err) { post({ error: String(err && err.message || err) }); });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
