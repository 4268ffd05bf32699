// brimal-x-window state|close TITLE: finds the top-level windows named TITLE
// on the X display. "state" prints "shown" when one of them is mapped and
// viewable, "hidden" when they all are unmapped, "none" when there is none;
// "close" asks each to close as a window manager's close button does
// (WM_DELETE_WINDOW) and fails when there is none.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<Window> windowsNamed(Display* d, const std::string& title) {
  std::vector<Window> out;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (title == name) out.push_back(children[i]);
      XFree(name);
    }
  }
  if (children) XFree(children);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: brimal-x-window state|close TITLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const std::string command = argv[1];
  auto windows = windowsNamed(d, argv[2]);
  int status = 0;
  if (command == "state") {
    const char* state = windows.empty() ? "none" : "hidden";
    for (Window w : windows) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) state = "shown";
    }
    std::printf("%s\n", state);
  } else if (command == "close") {
    Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
    for (Window w : windows) {
      XEvent e;
      std::memset(&e, 0, sizeof e);
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(del);
      e.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, w, False, NoEventMask, &e);
    }
    XFlush(d);
    if (windows.empty()) status = 1;
  } else {
    status = 2;
  }
  XCloseDisplay(d);
  return status;
}
