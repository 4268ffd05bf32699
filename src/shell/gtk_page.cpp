#include "shell/gtk_page.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/page_files.h"
#include "shell/stream_relay_parts.h"
#include "shell/stream_relay_path.h"

namespace brimal::shell {
namespace {

void finishWithError(WebKitURISchemeRequest* request, GQuark domain, int code, const char* text) {
  GError* error = g_error_new_literal(domain, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The stream relay: a live stream of the local API read by the shell and
// handed to the page part by part as the answers of its own scheme. The web
// engine opens at most 6 connections per host name for the page's images and
// fetches, so a preview wall of more streams reads them this way; the scheme
// handler has no such limit. Only the stream addresses that streamRelayTarget
// accepts are read, and only from the API's loopback address.
//
// The engine reads whatever a scheme answer offers as fast as it can, and
// would pile up a stream that comes faster than the page shows it. So the
// page asks for its stream's address once per frame, when it has shown the
// frame before: the first request opens the stream (a feed), and each request
// is answered with the frame of the newest whole part that the page has not
// had. The feed reads the API without pause and drops whole parts that a
// newer one overtook before the page asked; it holds at most one frame and
// an unfinished part.
//
// A frame comes as the text of a data: URL, which the page's image element
// shows as it is: the web engine keeps a record of every other address an
// image element has loaded for as long as the page lives, so an object URL
// per frame would grow the page by a few hundred bytes a frame, without end.
struct RelayFeed;

struct StreamRelay {
  SoupSession* session = nullptr;
  StreamRelayLimits limits;
  std::map<std::string, RelayFeed*, std::less<>> feeds;  // by the page's address
};

SoupSession* newRelaySession() {
  // Enough connections for the largest wall and its retries; no I/O timeout,
  // as a stream waits for its frames (the page notices one that stops).
  return soup_session_new_with_options("max-conns", 96, "max-conns-per-host", 96, "timeout", 0, "idle-timeout", 5,
                                       nullptr);
}

// A frame as a data: URL. A type that is not one plain media type (none, or
// one with parameters) becomes "application/octet-stream", which the image
// element refuses like any other picture it cannot show.
std::string frameDataURL(const StreamFrame& frame) {
  const bool plain = !frame.type.empty() && std::all_of(frame.type.begin(), frame.type.end(), [](char c) {
    return g_ascii_isalnum(c) || std::string_view("!#$&^_.+-/").find(c) != std::string_view::npos;
  });
  std::string url = "data:";
  url += plain ? frame.type : "application/octet-stream";
  url += ";base64,";
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(frame.bytes.data()), frame.bytes.size());
  url += encoded;
  g_free(encoded);
  return url;
}

struct RelayFeed {
  StreamRelay* relay;
  std::string address;                       // the page's address of the stream
  SoupMessage* message = nullptr;            // a reference of ours
  GCancellable* cancellable = nullptr;       // a reference of ours; cancelled when the feed closes
  GInputStream* body = nullptr;              // the API's answer, once it came
  std::optional<NewestStreamPart> parts;     // once the answer is a stream
  GError* failure = nullptr;                 // how the stream ended, for the page's next request
  WebKitURISchemeRequest* asking = nullptr;  // the page's waiting request, a toggle reference of ours
  bool askingDropped = false;                // the engine has let go of it: it is answered no more
  guint idleSource = 0;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

void relayRequestToggled(gpointer data, GObject*, gboolean lastReference);

void stopIdleWatch(RelayFeed* feed) {
  if (feed->idleSource != 0) g_source_remove(feed->idleSource);
  feed->idleSource = 0;
}

// Lets go of the page's waiting request; the request stays the engine's.
void releaseAsking(RelayFeed* feed) {
  if (!feed->asking) return;
  g_object_remove_toggle_ref(G_OBJECT(feed->asking), relayRequestToggled, feed);
  feed->asking = nullptr;
  feed->askingDropped = false;
}

// Ends a feed whose read of the API has ended (failed, cancelled, or never begun).
void destroyFeed(RelayFeed* feed) {
  stopIdleWatch(feed);
  if (feed->asking && !feed->askingDropped) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "视频流已结束");
    webkit_uri_scheme_request_finish_error(feed->asking, error);
    g_error_free(error);
  }
  releaseAsking(feed);
  feed->relay->feeds.erase(feed->address);
  if (feed->body) g_object_unref(feed->body);  // closes the connection
  g_object_unref(feed->message);
  g_object_unref(feed->cancellable);
  if (feed->failure) g_error_free(feed->failure);
  delete feed;
}

gboolean feedIdle(gpointer data) {
  auto* feed = static_cast<RelayFeed*>(data);
  feed->idleSource = 0;
  g_cancellable_cancel(feed->cancellable);  // the read in flight ends the feed
  if (feed->failure) destroyFeed(feed);     // no read in flight
  return G_SOURCE_REMOVE;
}

void startIdleWatch(RelayFeed* feed) {
  stopIdleWatch(feed);
  feed->idleSource = g_timeout_add(static_cast<guint>(feed->relay->limits.idleTimeout.count()), feedIdle, feed);
}

// The page dropped its waiting request (its fetch aborted, the window gone):
// it has let go of the stream. The engine is letting go of the request, so
// the feed only cancels its read here; that read's end ends the feed.
void relayRequestToggled(gpointer data, GObject*, gboolean lastReference) {
  if (!lastReference) return;
  auto* feed = static_cast<RelayFeed*>(data);
  feed->askingDropped = true;
  g_cancellable_cancel(feed->cancellable);
}

// Answers the page's waiting request with the newest frame, or the failure;
// nothing while neither has come.
void answerPage(RelayFeed* feed) {
  if (!feed->asking) return;
  if (feed->failure) {
    webkit_uri_scheme_request_finish_error(feed->asking, feed->failure);
    releaseAsking(feed);
    destroyFeed(feed);
    return;
  }
  std::optional<StreamFrame> frame = feed->parts ? feed->parts->take() : std::nullopt;
  if (!frame) return;
  auto* held = new std::string(frameDataURL(*frame));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, SOUP_STATUS_OK, "OK");
  constexpr const char* kFrameType = "text/plain; charset=us-ascii";
  webkit_uri_scheme_response_set_content_type(response, kFrameType);
  // The page sees only these headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", kFrameType);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(feed->asking, response);
  g_object_unref(response);
  releaseAsking(feed);
  startIdleWatch(feed);
}

// The stream has ended: with the page's request waiting, it is told at once
// and the feed ends; else it is told when it asks next (or the feed idles out).
void failFeed(RelayFeed* feed, GError* error) {
  feed->failure = error;
  if (feed->asking) answerPage(feed);
}

void readFeed(RelayFeed* feed);

void feedRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* feed = static_cast<RelayFeed*>(data);
  GError* error = nullptr;
  gssize read = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (g_cancellable_is_cancelled(feed->cancellable)) {
    if (error) g_error_free(error);
    destroyFeed(feed);
  } else if (read < 0) {
    failFeed(feed, error);
  } else if (read == 0) {
    failFeed(feed, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "视频流已结束"));
  } else if (!feed->parts->push(std::string_view(feed->buffer.data(), static_cast<std::size_t>(read)))) {
    failFeed(feed, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "视频流格式无效"));
  } else {
    answerPage(feed);
    readFeed(feed);
  }
}

void readFeed(RelayFeed* feed) {
  g_input_stream_read_async(feed->body, feed->buffer.data(), feed->buffer.size(), G_PRIORITY_DEFAULT,
                            feed->cancellable, feedRead, feed);
}

// The API's answer has come (with a stream's first frame, or its failure).
void feedSent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* feed = static_cast<RelayFeed*>(data);
  GError* error = nullptr;
  feed->body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (g_cancellable_is_cancelled(feed->cancellable)) {
    if (error) g_error_free(error);
    destroyFeed(feed);
    return;
  }
  if (!feed->body) {
    failFeed(feed, error);
    return;
  }
  const char* type = soup_message_headers_get_one(soup_message_get_response_headers(feed->message), "Content-Type");
  const char* boundary = nullptr;
  GHashTable* params = nullptr;
  const char* media = soup_message_headers_get_content_type(soup_message_get_response_headers(feed->message), &params);
  if (params) boundary = static_cast<const char*>(g_hash_table_lookup(params, "boundary"));
  if (soup_message_get_status(feed->message) != SOUP_STATUS_OK || !media ||
      g_ascii_strncasecmp(media, "multipart/", 10) != 0 || !boundary) {
    failFeed(feed, g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "不是视频流: %u %s", soup_message_get_status(feed->message),
                               type ? type : ""));
  } else {
    feed->parts.emplace(boundary, feed->relay->limits);
    readFeed(feed);
  }
  if (params) g_hash_table_destroy(params);
}

// A request of the page for the next frame of the stream at its address: the
// first opens the feed.
void relayStream(WebKitURISchemeRequest* request, StreamRelay& relay) {
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  const std::string address = webkit_uri_scheme_request_get_uri(request);
  auto target = streamRelayTarget(address);
  if (!target || !method || std::string(method) != "GET") {
    finishWithError(request, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "不转发该请求");
    return;
  }
  RelayFeed* feed = nullptr;
  if (auto found = relay.feeds.find(address); found != relay.feeds.end()) {
    feed = found->second;
    if (feed->asking) {  // one request at a time: the newer one takes over
      if (!feed->askingDropped) finishWithError(feed->asking, G_IO_ERROR, G_IO_ERROR_BUSY, "视频流已有新的请求");
      releaseAsking(feed);
    }
  } else {
    SoupMessage* message = soup_message_new(SOUP_METHOD_GET, target->c_str());
    if (!message) {
      finishWithError(request, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "视频流地址无效");
      return;
    }
    // Sent without an Origin, as a program of this computer asks: the stream
    // is the page's, and the path rule above keeps the request to the
    // streams. A stream's connection is never reused: once the feed ends it
    // is closed, rather than read to an end that never comes.
    soup_message_headers_replace(soup_message_get_request_headers(message), "Connection", "close");
    feed = new RelayFeed;
    feed->relay = &relay;
    feed->address = address;
    feed->message = message;
    feed->cancellable = g_cancellable_new();
    relay.feeds.emplace(address, feed);
    soup_session_send_async(relay.session, message, G_PRIORITY_DEFAULT, feed->cancellable, feedSent, feed);
  }
  stopIdleWatch(feed);
  feed->asking = request;
  g_object_add_toggle_ref(G_OBJECT(request), relayRequestToggled, feed);
  answerPage(feed);
}

// Serves the page's files from memory, and the stream relay where it is on;
// anything else is "not found".
void servePageFile(WebKitURISchemeRequest* request, gpointer data) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri && isStreamRelayURL(uri)) {
    auto* relay = static_cast<StreamRelay*>(data);
    if (relay) {
      relayStream(request, *relay);
    } else {
      finishWithError(request, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "该窗口不转发视频流");
    }
    return;
  }
  const PageFile* file = uri && isPageURL(uri) ? findPageFile(webkit_uri_scheme_request_get_path(request)) : nullptr;
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "页面文件不存在: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes live as long as the executable: nothing to free.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                             static_cast<gssize>(file->bytes.size()), nullptr);
  const std::string type(contentTypeFor(file->path));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->bytes.size()), type.c_str());
  g_object_unref(stream);
}

// Navigation stays on the page's origin; no new windows, no outside page.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && isPageURL(uri)) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// The page's camera: allowed for the page itself, everything else refused.
gboolean decidePermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  const gchar* uri = webkit_web_view_get_uri(view);
  bool camera = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) || WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request);
  if (camera && uri && isPageURL(uri)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

std::string dataFolder(const char* base) { return std::string(base) + "/brimal/webview"; }

// Turns on one of the engine's feature flags by its identifier; an unknown one is left alone.
void enableFeature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string(webkit_feature_get_identifier(feature)) == identifier) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

WebKitWebView* createPageView(const PageViewOptions& options) {
  WebKitWebsiteDataManager* data =
      options.keepStorage
          ? webkit_website_data_manager_new("base-data-directory", dataFolder(g_get_user_data_dir()).c_str(),
                                            "base-cache-directory", dataFolder(g_get_user_cache_dir()).c_str(),
                                            nullptr)
          : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kPageScheme);
  // The relay lives as long as the context, that is as long as the process.
  StreamRelay* relay = nullptr;
  if (options.streamRelay) {
    relay = new StreamRelay;
    relay->session = newRelaySession();
  }
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), servePageFile, relay, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, TRUE);
  enableFeature(settings, "AllowWebGLInWorkers");  // the station images are drawn in workers
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The window tests without a camera: WebKit's 640x480 mock camera.
  if (options.mockCamera) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", content, nullptr));
  // The context, its settings and content manager live as long as the process.

  GdkRGBA background{options.background.r / 255.0, options.background.g / 255.0, options.background.b / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(decidePermission), nullptr);
  return view;
}

}  // namespace brimal::shell
