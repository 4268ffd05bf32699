// Window check under Xvfb: the built page's imaging worker, in a web view
// made as the console makes its own (createPageView), draws a station image.
// The check page sends the worker a picture with four coloured quarters,
// asks for the whole picture as a small PNG station image, shows it scaled up
// and reports the colour at each corner. Prints the report and exits 0 when
// the worker had WebGL and the corners came out upright.
//   worker_imaging_check [seconds to keep the window open after the report]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gtk_page.h"
#include "shell/page_files.h"

namespace {

// Returns the first page file whose path starts with "/assets/imagingWorker" and ends in ".js".
// The size check keeps compare() from reading before the start of the string. An empty result
// means there was no match, and main exits 1 on it.
std::string workerPath() {
  for (const auto& file : brimal::shell::pageFiles()) {
    std::string path(file.path);
    if (path.rfind("/assets/imagingWorker", 0) == 0 && path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0) {
      return path;
    }
  }
  return {};
}

// The script talks to the worker one message at a time. Each ask() replaces onmessage before it
// posts, so one reply resolves one promise. The probe answer decides how the picture is sent: as a
// VideoFrame when probe.videoFrames is true, otherwise as an ImageBitmap flipped with flipY.
// Either kind is transferred, not copied. The report goes to the pre element and to the title,
// where "RESULT " plus compact JSON is what titleChanged reads.
const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>checking</title></head>
<body style="margin:0;background:#223">
<canvas id="shown" width="320" height="320" style="image-rendering:pixelated;margin:40px"></canvas>
<pre id="report" style="color:#eee;font:16px monospace;margin:0 40px"></pre>
<script type="module">
const report = (result) => {
  document.getElementById('report').textContent = JSON.stringify(result, null, 1)
  document.title = 'RESULT ' + JSON.stringify(result)
}
try {
  const worker = new Worker('WORKER', { type: 'module' })
  const ask = (message, transfer = []) => new Promise((resolve) => {
    worker.onmessage = (event) => resolve(event.data)
    worker.postMessage(message, transfer)
  })
  const probe = await ask({ type: 'probe' })
  // Red top-left, green top-right, blue bottom-right, yellow bottom-left.
  const picture = document.createElement('canvas')
  picture.width = 64
  picture.height = 64
  const g = picture.getContext('2d')
  for (const [colour, x, y] of [['#dc2828', 0, 0], ['#28c83c', 32, 0], ['#283cdc', 32, 32], ['#e6d228', 0, 32]]) {
    g.fillStyle = colour
    g.fillRect(x, y, 32, 32)
  }
  const frame = probe.videoFrames
    ? new VideoFrame(picture, { timestamp: 0 })
    : await createImageBitmap(picture, { imageOrientation: 'flipY' })
  const target = { id: 'check', deviceId: 'M', stationId: 1, raw: false, mode: 'rectified', format: 'png', nativeSize: false, fps: 15,
    quality: 95, brightness: 0, contrast: -1, gamma: 1, sharpness: -1, localContrast: -1 }
  const crop = { points: [{ x: 0, y: 0 }, { x: 64, y: 0 }, { x: 64, y: 64 }, { x: 0, y: 64 }], outputWidth: 32, outputHeight: 32, sourceWidth: 64, sourceHeight: 64 }
  const answer = await ask({ type: 'frame', frameId: 'f1', picture: frame, jobs: [{ jobId: 1, key: 'check', raw: false, crop, target }] }, [frame])
  if (answer.type !== 'done') {
    report({ ...probe, error: answer.message })
  } else {
    const image = await createImageBitmap(answer.blob)
    const shown = document.getElementById('shown').getContext('2d')
    shown.imageSmoothingEnabled = false
    shown.drawImage(image, 0, 0, 320, 320)
    const read = new OffscreenCanvas(image.width, image.height).getContext('2d')
    read.drawImage(image, 0, 0)
    const at = (x, y) => Array.from(read.getImageData(x, y, 1, 1).data.slice(0, 3))
    const corners = [at(4, 4), at(27, 4), at(27, 27), at(4, 27)]
    const expected = [[220, 40, 40], [40, 200, 60], [40, 60, 220], [230, 210, 40]]
    const upright = corners.every((rgb, i) => rgb.every((v, c) => Math.abs(v - expected[i][c]) <= 12))
    report({ ...probe, type: answer.blob.type, size: [image.width, image.height], corners, ok: probe.webgl && upright })
  }
} catch (failure) {
  report({ error: String(failure) })
}
</script></body></html>)HTML";

// result stays empty until the first report arrives. linger is how many seconds the window stays
// up after it.
struct Check {
  std::string result;
  int linger = 0;
};

// Only the first title that starts with "RESULT " counts, and later ones are ignored. substr(7)
// drops that prefix. The quit is scheduled after linger seconds, so 0 ends the main loop as soon
// as it runs the timeout.
void titleChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* check = static_cast<Check*>(data);
  const gchar* title = webkit_web_view_get_title(view);
  if (!title || std::string(title).rfind("RESULT ", 0) != 0 || !check->result.empty()) return;
  check->result = std::string(title).substr(7);
  std::printf("%s\n", check->result.c_str());
  std::fflush(stdout);
  g_timeout_add_seconds(static_cast<guint>(check->linger), [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Check check;
  // atoi gives 0 for text that isn't a number, so the window closes right after the report.
  check.linger = argc > 1 ? std::atoi(argv[1]) : 0;
  const std::string worker = workerPath();
  if (worker.empty()) {
    std::fprintf(stderr, "the built page has no imaging worker\n");
    return 1;
  }
  std::string page(kPage);
  // Replaces the first "WORKER" in the script with kPageOrigin followed by the worker's path, for
  // example the origin plus "/assets/imagingWorker-x.js".
  page.replace(page.find("WORKER"), 6, std::string(brimal::shell::kPageOrigin) + worker);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 560);
  WebKitWebView* view = brimal::shell::createPageView({});
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(titleChanged), &check);
  webkit_web_view_load_html(view, page.c_str(), (std::string(brimal::shell::kPageURL) + "check.html").c_str());
  gtk_widget_show_all(window);
  // This is the fallback when no report arrives. check.result is then empty and the exit status is
  // 1.
  g_timeout_add_seconds(60, [](gpointer) -> gboolean {
    std::fprintf(stderr, "no report within 60 s\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  // JSON.stringify writes with no spaces, so a passing report contains "ok":true. That needs
  // probe.webgl, and all four sampled corners within 12 per channel of their fill colours. The
  // output is 32×32 with 16-pixel quarters, and the points (4,4), (27,4), (27,27) and (4,27) each
  // sit 4 pixels inside one quarter, away from the edges between colours.
  return check.result.find("\"ok\":true") != std::string::npos ? 0 : 1;
}
