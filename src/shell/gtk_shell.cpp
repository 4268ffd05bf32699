// The desktop shell on GTK 3 + WebKitGTK 4.1: one window holding one web view
// that shows the embedded page, the transport of the page's messages (the
// page channel decodes and runs them), events, window operations, the save
// dialog, the menu and the quit on SIGTERM / SIGINT.
//
// Every GTK and WebKit call happens on the main thread. Calls from other
// threads (the App's bound methods, its start-up, second launches) are queued
// to the main loop; from the quit on nothing is queued any more, queries
// answer with empty values and second launches are refused.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/bridge.h"
#include "shell/desktop_shell.h"
#include "shell/gtk_page.h"
#include "shell/gtk_save_dialog.h"
#include "shell/page_channel.h"
#include "shell/page_files.h"
#include "shell/page_script.h"
#include "shell/single_instance.h"

namespace brimal::shell {
namespace {

constexpr const char* kTestHandler = "brimalTest";

class GtkShell final : public Shell, private PageWindow, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(const ShellOptions& options) : options_(options), mainThread_(std::this_thread::get_id()) {}

  // Builds the window and the web view and starts loading the page.
  void open();
  // Runs the main loop until a quit; then stops queueing and drains what
  // was queued.
  void runLoop();
  // Answers open dialogs as cancelled and destroys the window.
  void close();

  void EmitEvent(const std::string& name, const std::string& json) override {
    post([self = shared_from_this(), script = eventScript(name, json)] {
      if (self->view_) {
        webkit_web_view_evaluate_javascript(self->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      }
    });
  }
  void WindowShow() override { onMain([this] { show(); }); }
  void WindowUnminimise() override {
    onMain([this] {
      if (window_) gtk_window_deiconify(window_);
    });
  }
  void WindowSetTitle(const std::string& title) override {
    onMain([this, title] {
      if (window_) gtk_window_set_title(window_, title.c_str());
    });
  }
  void WindowCenter() override { onMain([this] { center(); }); }
  void WindowSetSize(int width, int height) override { onMain([this, width, height] { setSize(width, height); }); }
  Position WindowGetPosition() override {
    return ask<Position>([this] {
      Position p;
      if (window_) gtk_window_get_position(window_, &p.x, &p.y);
      return p;
    });
  }
  void WindowSetPosition(int x, int y) override {
    onMain([this, x, y] {
      if (window_) gtk_window_move(window_, x, y);
    });
  }
  void WindowSetAlwaysOnTop(bool onTop) override {
    onMain([this, onTop] {
      if (window_) gtk_window_set_keep_above(window_, onTop);
    });
  }
  void WindowFullscreen() override {
    onMain([this] {
      if (window_) gtk_window_fullscreen(window_);
    });
  }
  void Quit() override { onMain([this] { quitLoop(); }); }
  std::vector<Screen> Screens() override {
    return ask<std::vector<Screen>>([this] {
      std::vector<Screen> out;
      for (const auto& s : screens()) out.push_back(s.screen);
      return out;
    });
  }
  Result<std::string> SaveFileDialog(const SaveDialogOptions& options) override;

  // Second launch, from the single-instance thread; false (refused) from the
  // quit on.
  bool secondLaunch() {
    return post([self = shared_from_this()] {
      if (self->options_.onSecondLaunch) self->options_.onSecondLaunch();
    });
  }
  void quitFromSignal() { quitLoop(); }

 private:
  struct PendingDialog {
    GtkWidget* dialog = nullptr;
    std::promise<std::string> chosen;
    bool answered = false;
  };

  bool onMainThread() const { return std::this_thread::get_id() == mainThread_; }
  // Queues `fn` to the main loop; false once the loop has ended.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(fn));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer self) -> gboolean {
            (*static_cast<std::shared_ptr<GtkShell>*>(self))->runQueue();
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<GtkShell>(shared_from_this()),
          +[](gpointer self) { delete static_cast<std::shared_ptr<GtkShell>*>(self); });
    }
    return true;
  }
  // Main thread: runs what is queued.
  void runQueue() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(queue_);
      scheduled_ = false;
    }
    for (auto& fn : batch) fn();
  }
  // Runs `fn` on the main thread: at once when already there, else queued.
  void onMain(std::function<void()> fn) {
    if (onMainThread()) {
      fn();
      return;
    }
    post([self = shared_from_this(), fn = std::move(fn)] { fn(); });
  }
  // Runs `fn` on the main thread and waits for its value; the empty value
  // once the loop has ended.
  template <class T>
  T ask(std::function<T()> fn) {
    if (onMainThread()) return fn();
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    if (!post([self = shared_from_this(), fn = std::move(fn), done] { done->set_value(fn()); })) return T{};
    return result.get();
  }

  void show() {
    if (!window_) return;
    unpark();
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  // Closing a window that hides: the web view moves into an offscreen
  // window first, where the engine keeps treating the page as shown, so its
  // animation frames, timers and camera video keep their rate while nothing
  // of the console is on the screen.
  void hide() {
    if (!window_) return;
    park();
    gtk_widget_hide(GTK_WIDGET(window_));
  }
  void park() {
    if (!view_ || parked_) return;
    GtkAllocation size;
    gtk_widget_get_allocation(GTK_WIDGET(view_), &size);
    if (!parking_) parking_ = gtk_offscreen_window_new();
    gtk_widget_set_size_request(parking_, std::max(size.width, 1), std::max(size.height, 1));
    gtk_widget_show(parking_);  // realized before the view moves in
    moveView(parking_);
    parked_ = true;
  }
  void unpark() {
    if (!view_ || !parked_) return;
    moveView(viewHolder_);
    if (GTK_IS_BOX(viewHolder_)) {
      gtk_box_set_child_packing(GTK_BOX(viewHolder_), GTK_WIDGET(view_), TRUE, TRUE, 0, GTK_PACK_START);
    }
    gtk_widget_hide(parking_);
    parked_ = false;
  }
  // Moves the web view into another realized container without unrealizing
  // it (its own window moves along). Taken out and added back instead, the
  // view is unrealized and realized again, and the engine then draws into a
  // new surface while the old one's shared buffers stay mapped in this
  // process and in the web process: megabytes on every close and reopen.
  void moveView(GtkWidget* holder) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_reparent(GTK_WIDGET(view_), holder);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // Puts the web view into the window, below the menu bar when there is one.
  void placeView(GtkWidget* view) {
    if (GTK_IS_BOX(viewHolder_)) {
      gtk_box_pack_start(GTK_BOX(viewHolder_), view, TRUE, TRUE, 0);
    } else {
      gtk_container_add(GTK_CONTAINER(viewHolder_), view);
    }
  }
  void quitLoop() {
    if (running_) {
      running_ = false;
      // From the quit on nothing more is queued: a later launch is refused
      // rather than taken by a process that is ending.
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      gtk_main_quit();
    }
  }
  GdkMonitor* currentMonitor() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* w = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
    if (w) return gdk_display_get_monitor_at_window(display, w);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    return primary ? primary : gdk_display_get_monitor(display, 0);
  }
  std::vector<PageScreen> screens() override {
    std::vector<PageScreen> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    GdkMonitor* current = currentMonitor();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      out.push_back({{g.x, g.y, g.width, g.height, gdk_monitor_is_primary(m) != FALSE}, m == current});
    }
    return out;
  }
  void center() override {
    if (!window_) return;
    GdkMonitor* m = currentMonitor();
    if (!m) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    // A fixed-size window just asked for a new size may not have it yet: it
    // is centred for the size it will have.
    if (fixedWidth_ > 0) {
      w = fixedWidth_;
      h = fixedHeight_;
    }
    gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  }
  void setSize(int width, int height) override {
    if (!window_ || width < 1 || height < 1) return;
    // A fixed-size window takes its size from the web view's request.
    if (!options_.window.resizable) {
      gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
      fixedWidth_ = width;
      fixedHeight_ = height;
    }
    gtk_window_resize(window_, width, height);
  }

  // The page's runtime operations (PageWindow), on the main thread.
  void setAlwaysOnTop(bool onTop) override { WindowSetAlwaysOnTop(onTop); }
  void setPosition(int x, int y) override { WindowSetPosition(x, y); }
  Position position() override { return WindowGetPosition(); }
  void quit() override { quitLoop(); }
  void pageMounted(const std::string& view) override {
    if (options_.testHooks && options_.testHooks->onPageMounted) options_.testHooks->onPageMounted(view);
  }
  void startDrag() override {
    if (window_ && havePress_ && lastPress_.button == GDK_BUTTON_PRIMARY) {
      gtk_window_begin_move_drag(window_, static_cast<gint>(lastPress_.button), static_cast<gint>(lastPress_.x_root),
                                 static_cast<gint>(lastPress_.y_root), lastPress_.time);
    }
  }

  // The page's messages: raw text to the page channel, its reply back.
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self);
  void handleMessage(JSCValue* message, WebKitScriptMessageReply* reply);

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);

  const ShellOptions& options_;
  int fixedWidth_ = 0, fixedHeight_ = 0;  // the size last asked of a fixed-size window
  const std::thread::id mainThread_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  bool scheduled_ = false;                    // guarded by mu_
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  // Main thread only from here on.
  bool running_ = false;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* viewHolder_ = nullptr;  // the window, or the box below the menu bar
  GtkWidget* parking_ = nullptr;     // the offscreen window of a hidden window's view
  bool parked_ = false;
  std::unique_ptr<PageChannel> channel_;
  std::vector<std::shared_ptr<PendingDialog>> dialogs_;
  GdkEventButton lastPress_{};
  bool havePress_ = false;
};

gboolean GtkShell::onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->options_.window.hideOnClose) {
    if (widget == GTK_WIDGET(self->window_)) self->hide();
    return TRUE;
  }
  self->quitLoop();
  return TRUE;
}

void GtkShell::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->window_ = nullptr;
  if (!self->parked_) self->view_ = nullptr;
  self->viewHolder_ = nullptr;
  self->quitLoop();
}

gboolean GtkShell::onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->lastPress_ = *event;
  self->havePress_ = true;
  return FALSE;
}

void GtkShell::open() {
  const WindowOptions& o = options_.window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, o.title.c_str());
  gtk_window_set_default_size(window_, o.width, o.height);
  if (o.minWidth > 0 || o.minHeight > 0) {
    GdkGeometry geometry{};
    geometry.min_width = o.minWidth;
    geometry.min_height = o.minHeight;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, o.resizable);
  gtk_window_set_decorated(window_, !o.frameless);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);

  const TestHooks* hooks = options_.testHooks.get();
  view_ = createPageView({options_.keepPageStorage, hooks && hooks->mockCamera, options_.streamRelay, o.background});
  channel_ = std::make_unique<PageChannel>(options_.bridge, static_cast<PageWindow&>(*this));
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  std::map<std::string, std::vector<std::string>> objects;
  if (options_.bridge) objects = options_.bridge->objects();
  auto addScript = [content](const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  addScript(injectedScript(objects));
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  if (hooks && !hooks->pageScript.empty()) {
    addScript(hooks->pageScript);
    g_signal_connect(content, (std::string("script-message-received::") + kTestHandler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
                       const auto& h = static_cast<GtkShell*>(self)->options_.testHooks;
                       gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       if (h->onPageReport) h->onPageReport(text ? text : "");
                       g_free(text);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, kTestHandler);
  }
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onButtonPress), this);
  if (hooks && hooks->onViewRealized) {
    g_signal_connect(view_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkShell*>(self)->options_.testHooks->onViewRealized();
                     }),
                     this);
  }

  GtkWidget* viewWidget = GTK_WIDGET(view_);
  if (!o.resizable) gtk_widget_set_size_request(viewWidget, o.width, o.height);
  if (options_.menus.empty()) {
    viewHolder_ = GTK_WIDGET(window_);
  } else {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& menu : options_.menus) {
      GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
      GtkWidget* sub = gtk_menu_new();
      for (const auto& item : menu.items) {
        if (item.separator()) {
          gtk_menu_shell_append(GTK_MENU_SHELL(sub), gtk_separator_menu_item_new());
          continue;
        }
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                           (*static_cast<const std::function<void()>*>(fn))();
                         }),
                         const_cast<std::function<void()>*>(&item.onClick));
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), entry);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    viewHolder_ = box;
  }
  placeView(viewWidget);

  if (o.fullscreen) gtk_window_fullscreen(window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  webkit_web_view_load_uri(view_, std::string(kPageURL).c_str());
}

void GtkShell::runLoop() {
  running_ = true;
  gtk_main();
  running_ = false;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // What was queued before the end still runs, so no caller waits for ever.
  runQueue();
}

void GtkShell::close() {
  for (auto& pending : dialogs_) {
    if (!pending->answered) {
      pending->answered = true;
      pending->chosen.set_value("");
    }
    if (pending->dialog) gtk_widget_destroy(pending->dialog);
  }
  dialogs_.clear();
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (parking_) gtk_widget_destroy(parking_);
  parking_ = nullptr;
  view_ = nullptr;
  // The main loop has ended: send the unmapping to the display now.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
}

Result<std::string> GtkShell::SaveFileDialog(const SaveDialogOptions& options) {
  if (onMainThread()) return Error("保存对话框不能在界面线程上等待");
  auto pending = std::make_shared<PendingDialog>();
  auto chosen = pending->chosen.get_future();
  bool queued = post([self = shared_from_this(), pending, options] {
    GtkWidget* dialog = newSaveDialog(self->window_, options);
    pending->dialog = dialog;
    self->dialogs_.push_back(pending);
    struct Answer {
      std::shared_ptr<GtkShell> shell;
      std::shared_ptr<PendingDialog> pending;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* answer = static_cast<Answer*>(data);
          std::string path;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              path = name;
              g_free(name);
            }
          }
          auto& list = answer->shell->dialogs_;
          list.erase(std::remove(list.begin(), list.end(), answer->pending), list.end());
          if (!answer->pending->answered) {
            answer->pending->answered = true;
            answer->pending->chosen.set_value(path);
          }
          answer->pending->dialog = nullptr;
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new Answer{self, pending}, +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
        GConnectFlags{});
    gtk_widget_show(dialog);
  });
  if (!queued) return std::string();
  return chosen.get();
}

gboolean GtkShell::onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                   gpointer self) {
  static_cast<GtkShell*>(self)->handleMessage(message, reply);
  return TRUE;
}

void GtkShell::handleMessage(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Only the page's own document reaches the native side.
  const gchar* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !isPageURL(uri)) {
    webkit_script_message_reply_return_error_message(reply, "页面不是 Brimal 控制台页面");
    return;
  }
  gchar* text = jsc_value_to_string(message);
  std::string body = text ? text : "";
  g_free(text);

  // The reply waits until the channel answers: at once, or from a bound
  // call's thread through the main loop.
  JSCContext* js = jsc_value_get_context(message);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  auto answer = [js, reply](const PageReply& r) {
    if (r.ok) {
      JSCValue* value = jsc_value_new_string(js, r.body.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, r.body.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  channel_->handle(body, [self = shared_from_this(), answer](PageReply r) {
    if (self->onMainThread()) return answer(r);
    self->post([answer, r = std::move(r)] { answer(r); });
  });
}

}  // namespace

Error runDesktopShell(const ShellOptions& options) {
  // SIGTERM and SIGINT end the main loop from the moment the launch begins;
  // one that comes before the loop runs ends it as soon as it starts.
  std::shared_ptr<GtkShell> shell;
  auto quit = +[](gpointer data) -> gboolean {
    if (auto& s = *static_cast<std::shared_ptr<GtkShell>*>(data)) s->quitFromSignal();
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add(SIGTERM, quit, &shell);
  guint intr = g_unix_signal_add(SIGINT, quit, &shell);
  struct RemoveSources {
    guint a, b;
    ~RemoveSources() {
      g_source_remove(a);
      g_source_remove(b);
    }
  } removeSources{term, intr};

  auto lockDir = singleInstanceDirectory();
  if (lockDir.err) return lockDir.err;
  auto shellSlot = std::make_shared<std::pair<std::mutex, std::weak_ptr<GtkShell>>>();
  auto instance = SingleInstance::acquire(
      options.singleInstanceId,
      [shellSlot] {
        std::shared_ptr<GtkShell> s;
        {
          std::lock_guard lock(shellSlot->first);
          s = shellSlot->second.lock();
        }
        // Before the window is open the launch is taken too: it is shown anyway.
        return !s || s->secondLaunch();
      },
      lockDir.value);
  if (instance.err) return instance.err;
  if (!instance.value) return {};  // handed over to the running process

  if (!gtk_init_check(nullptr, nullptr)) {
    return Error("无法打开图形显示（DISPLAY 未设置或无法连接）；没有显示器时请用 xvfb-run 运行");
  }
  shell = std::make_shared<GtkShell>(options);
  ShellContext ctx{Context::withCancel(Context::background()), shell};
  shell->open();
  {
    std::lock_guard lock(shellSlot->first);
    shellSlot->second = shell;
  }
  std::thread startup;
  if (options.onStartup) startup = std::thread([&options, ctx] { options.onStartup(ctx); });

  // The quit: the main loop ends (later launches are refused and wait for
  // the lock), the window closes, then the shut-down runs.
  shell->runLoop();
  ctx.ctx.cancel();
  shell->close();
  if (startup.joinable()) startup.join();
  if (options.onShutdown) options.onShutdown(ctx);
  instance.value.reset();
  return {};
}

}  // namespace brimal::shell
