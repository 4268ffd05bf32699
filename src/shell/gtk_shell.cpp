// The desktop shell on GTK 3 + WebKitGTK 4.1: one window holding one web view
// that shows the embedded page, the bound objects, events, window operations,
// the save dialog, the menu and the quit on SIGTERM / SIGINT.
//
// Every GTK and WebKit call happens on the main thread. Calls from other
// threads (the App's bound methods, its start-up, second launches) are queued
// to the main loop; once the loop has ended nothing is queued any more and
// queries answer with empty values.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/text.h"
#include "shell/bridge.h"
#include "shell/desktop_shell.h"
#include "shell/gtk_page.h"
#include "shell/page_files.h"
#include "shell/page_script.h"
#include "shell/single_instance.h"

namespace brimal::shell {
namespace {

class GtkShell final : public Shell, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(const ShellOptions& options) : options_(options), mainThread_(std::this_thread::get_id()) {}

  // Builds the window and the web view and starts loading the page.
  void open();
  // Runs the main loop until a quit; then stops queueing, drains what was
  // queued and closes the window.
  void runLoop();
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

  // Second launch, from the single-instance thread.
  void secondLaunch() {
    post([self = shared_from_this()] {
      if (self->options_.onSecondLaunch) self->options_.onSecondLaunch();
    });
  }
  void quitFromSignal() { quitLoop(); }

 private:
  struct ScreenInfo {
    Screen screen;
    bool current = false;
  };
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
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }
  void quitLoop() {
    if (running_) {
      running_ = false;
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
  std::vector<ScreenInfo> screens() const {
    std::vector<ScreenInfo> out;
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
  void center() {
    if (!window_) return;
    GdkMonitor* m = currentMonitor();
    if (!m) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  }
  void setSize(int width, int height) {
    if (!window_ || width < 1 || height < 1) return;
    // A fixed-size window takes its size from the web view's request.
    if (!options_.window.resizable) gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    gtk_window_resize(window_, width, height);
  }

  // The page's messages: bound calls and window operations.
  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self);
  void handleMessage(JSCValue* message, WebKitScriptMessageReply* reply);
  // A window operation of the page; returns the JSON reply or sets `error`.
  std::string runtimeOp(const std::string& op, const nlohmann::json& args, std::string& error);

  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer self);

  const ShellOptions& options_;
  const std::thread::id mainThread_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  bool scheduled_ = false;                    // guarded by mu_
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  // Main thread only from here on.
  bool running_ = false;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<std::shared_ptr<PendingDialog>> dialogs_;
  GdkEventButton lastPress_{};
  bool havePress_ = false;
};

gboolean GtkShell::onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  if (self->options_.window.hideOnClose) {
    gtk_widget_hide(widget);
    return TRUE;
  }
  self->quitLoop();
  return TRUE;
}

void GtkShell::onDestroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  self->window_ = nullptr;
  self->view_ = nullptr;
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

  view_ = createPageView({options_.keepPageStorage, o.background});
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  std::map<std::string, std::vector<std::string>> objects;
  if (options_.bridge) objects = options_.bridge->objects();
  WebKitUserScript* script =
      webkit_user_script_new(injectedScript(objects).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(onScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(onButtonPress), this);

  GtkWidget* viewWidget = GTK_WIDGET(view_);
  if (!o.resizable) gtk_widget_set_size_request(viewWidget, o.width, o.height);
  if (options_.menus.empty()) {
    gtk_container_add(GTK_CONTAINER(window_), viewWidget);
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
    gtk_box_pack_start(GTK_BOX(box), viewWidget, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
  }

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
}

Result<std::string> GtkShell::SaveFileDialog(const SaveDialogOptions& options) {
  if (onMainThread()) return Error("保存对话框不能在界面线程上等待");
  auto pending = std::make_shared<PendingDialog>();
  auto chosen = pending->chosen.get_future();
  bool queued = post([self = shared_from_this(), pending, options] {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), self->window_, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                    "取消", GTK_RESPONSE_CANCEL, "保存", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_show_hidden(chooser, options.showHiddenFiles);
    gtk_file_chooser_set_create_folders(chooser, options.canCreateDirectories);
    if (!options.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(chooser, options.defaultDirectory.c_str());
    gtk_file_chooser_set_current_name(chooser, options.defaultFilename.c_str());
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.displayName.c_str());
      for (const auto& pattern : split(f.pattern, ";")) gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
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
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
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
  auto fail = [reply](const std::string& text) { webkit_script_message_reply_return_error_message(reply, text.c_str()); };
  // Only the page's own document reaches the native side.
  const gchar* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!uri || !isPageURL(uri)) return fail("页面不是 Brimal 控制台页面");

  gchar* text = jsc_value_to_string(message);
  auto body = nlohmann::json::parse(text ? text : "", nullptr, false);
  g_free(text);
  if (!body.is_object() || !body["kind"].is_string() || !body["args"].is_array()) return fail("无效的页面消息");

  JSCContext* js = jsc_value_get_context(message);
  if (body["kind"] == "runtime" && body["op"].is_string()) {
    std::string error;
    std::string result = runtimeOp(body["op"].get<std::string>(), body["args"], error);
    if (!error.empty()) return fail(error);
    JSCValue* value = jsc_value_new_string(js, result.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return;
  }
  if (body["kind"] != "call" || !body["object"].is_string() || !body["method"].is_string()) {
    return fail("无效的页面消息");
  }
  if (!options_.bridge) return fail("没有绑定对象");

  // The reply waits in the main loop's hands until the call's thread is done.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  auto answer = [js, reply](const BridgeReply& r) {
    if (r.kind == BridgeReply::Kind::Ok) {
      JSCValue* value = jsc_value_new_string(js, r.body.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, r.body.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  options_.bridge->callAsync(body["object"].get<std::string>(), body["method"].get<std::string>(),
                             body["args"].dump(), [self = shared_from_this(), answer](BridgeReply r) {
                               self->post([answer, r = std::move(r)] { answer(r); });
                             });
}

std::string GtkShell::runtimeOp(const std::string& op, const nlohmann::json& args, std::string& error) {
  auto number = [&](std::size_t i, int& out) {
    if (i >= args.size() || !args[i].is_number()) return false;
    double v = args[i].get<double>();
    if (!(v > -1e7 && v < 1e7)) return false;
    out = static_cast<int>(std::lround(v));
    return true;
  };
  auto bad = [&] {
    error = op + ": 参数无效";
    return std::string();
  };
  if (op == "WindowSetAlwaysOnTop") {
    if (args.size() != 1 || !args[0].is_boolean()) return bad();
    WindowSetAlwaysOnTop(args[0].get<bool>());
  } else if (op == "WindowCenter") {
    center();
  } else if (op == "WindowSetSize") {
    int w = 0, h = 0;
    if (!number(0, w) || !number(1, h)) return bad();
    setSize(w, h);
  } else if (op == "WindowSetPosition") {
    int x = 0, y = 0;
    if (!number(0, x) || !number(1, y)) return bad();
    WindowSetPosition(x, y);
  } else if (op == "WindowGetPosition") {
    Position p = WindowGetPosition();
    return encodeJSON(nlohmann::ordered_json{{"x", p.x}, {"y", p.y}});
  } else if (op == "Screens") {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : screens()) {
      list.push_back({{"isCurrent", s.current},
                      {"isPrimary", s.screen.primary},
                      {"size", {{"width", s.screen.width}, {"height", s.screen.height}}}});
    }
    return encodeJSON(list);
  } else if (op == "Quit") {
    quitLoop();
  } else if (op == "PageMounted") {
    if (args.size() != 1 || !args[0].is_string()) return bad();
    // Development and the window smoke test: where the page says it mounted.
    if (const char* report = std::getenv("BRIMAL_MOUNT_REPORT"); report && *report) {
      std::ofstream(report, std::ios::app) << args[0].get<std::string>() << "\n";
    }
  } else if (op == "WindowStartDrag") {
    if (window_ && havePress_ && lastPress_.button == GDK_BUTTON_PRIMARY) {
      gtk_window_begin_move_drag(window_, static_cast<gint>(lastPress_.button), static_cast<gint>(lastPress_.x_root),
                                 static_cast<gint>(lastPress_.y_root), lastPress_.time);
    }
  } else {
    error = "未知的窗口操作: " + op;
  }
  return {};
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
        if (s) s->secondLaunch();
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

  shell->runLoop();
  ctx.ctx.cancel();
  if (startup.joinable()) startup.join();
  if (options.onShutdown) options.onShutdown(ctx);
  shell->close();
  instance.value.reset();
  return {};
}

}  // namespace brimal::shell
