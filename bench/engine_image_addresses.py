#!/usr/bin/env python3
# How the web engine's memory follows the addresses an image element loads:
# a bare WebKitGTK page (no Brimal code) with 20 image elements, each showing
# a new 214 x 475 JPEG about 11 times a second, in one of these ways:
#   objecturl   a Blob and an object URL per frame, revoked once the next is shown
#   unshown     the same Blob and object URL per frame, revoked at once, never shown
#   dataurl     the frame fetched as base64 text and shown as a data: URL
#   longurl     a new address of the page's own scheme per frame, 2 KB long
# Prints, every 30 s, the web process's resident memory and the frames shown.
# Run by hand under Xvfb, with Debian's python3-gi and gir1.2-webkit2-4.1:
#   xvfb-run -a -s "-screen 0 1280x800x24 -noreset" /usr/bin/python3 bench/engine_image_addresses.py MODE [seconds=300]
import os
import subprocess
import sys
import tempfile

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('WebKit2', '4.1')
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

mode = sys.argv[1]
seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 300
work = tempfile.mkdtemp()
frames = []
for k in range(4):
    path = os.path.join(work, f'{k}.jpg')
    subprocess.run(['convert', '-size', '214x475', 'xc:rgb(200,60,60)', '-seed', str(k + 1), '-attenuate', '0.4',
                    '+noise', 'Gaussian', '-quality', '88', path], check=True)
    frames.append(open(path, 'rb').read())

PAGE = '''<!doctype html><body style="margin:0;background:#000;display:grid;grid-template-columns:repeat(10,1fr)">
<script>
const MODE = '%s'
let shown = 0
// The frames are fetched from four fixed addresses: only the image's address differs between the ways.
const get = (path) => fetch(`bench://main/${path}`, { cache: 'no-store' })
async function bytes(k) { return new Uint8Array(await (await get(`frame/${k}`)).arrayBuffer()) }
const load = (el, src) => new Promise((done) => { el.onload = done; el.onerror = done; el.src = src })
async function tile(i) {
  const el = document.body.appendChild(document.createElement('img'))
  el.style.cssText = 'width:100%%;height:390px'
  let before = ''
  for (let n = 0; ; n++) {
    const started = performance.now()
    if (MODE === 'objecturl' || MODE === 'unshown') {
      const url = URL.createObjectURL(new Blob([await bytes(n %% 4)], { type: 'image/jpeg' }))
      if (MODE === 'unshown') URL.revokeObjectURL(url)
      else { await load(el, url); if (before) URL.revokeObjectURL(before); before = url }
    } else if (MODE === 'dataurl') {
      await load(el, 'data:image/jpeg;base64,' + await (await get(`base64/${n %% 4}`)).text())
    } else {
      await load(el, `bench://main/frame/${n %% 4}?n=${i}-${n}&pad=${'x'.repeat(2000)}`)
    }
    document.title = String(++shown)
    await new Promise((next) => setTimeout(next, Math.max(0, 90 - (performance.now() - started))))
  }
}
for (let i = 0; i < 20; i++) tile(i)
</script>''' % mode


def serve(request):
    path = request.get_path()
    if path.startswith('/frame/'):
        data, kind = frames[int(path.split('/')[2])], 'image/jpeg'
    elif path.startswith('/base64/'):
        data, kind = GLib.base64_encode(frames[int(path.split('/')[-1])]).encode(), 'text/plain'
    else:
        data, kind = PAGE.encode(), 'text/html'
    request.finish(Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data)), len(data), kind)


context = WebKit2.WebContext.new_ephemeral()
context.register_uri_scheme('bench', serve)
view = WebKit2.WebView.new_with_context(context)
window = Gtk.Window()
window.set_default_size(1280, 800)
window.add(view)
window.show_all()
view.load_uri('bench://main/index.html')
elapsed = 0


def web_process_mb():
    mine = str(os.getpid())
    for pid in os.listdir('/proc'):
        try:
            with open(f'/proc/{pid}/status') as f:
                status = dict(line.split(':', 1) for line in f if ':' in line)
        except OSError:
            continue
        if status.get('Name', '').strip().startswith('WebKitWebProces') and status.get('PPid', '').strip() == mine:
            return int(status['VmRSS'].split()[0]) // 1024
    return 0


def report():
    global elapsed
    elapsed += 30
    print(f'{mode} after {elapsed:4d} s: web process {web_process_mb()} MB, frames shown {view.get_title()}', flush=True)
    if elapsed >= seconds:
        Gtk.main_quit()
        return False
    return True


GLib.timeout_add_seconds(30, report)
Gtk.main()
