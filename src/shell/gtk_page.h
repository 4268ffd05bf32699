// The web view that shows the embedded page: the page's scheme served from
// memory, navigation kept on the page, camera access allowed, storage.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/window_options.h"

namespace brimal::shell {

struct PageViewOptions {
  bool keepStorage = false;  // local storage kept between runs
  bool mockCamera = false;   // the web engine's mock camera (the window tests)
  bool streamRelay = false;  // the page may read the local API's live streams through its own scheme
  Colour background;
};

// A new web view (floating reference) on a web context of its own that serves
// the embedded page files; nothing is loaded yet.
WebKitWebView* createPageView(const PageViewOptions& options);

}  // namespace brimal::shell
