#include "shell/gtk_page.h"

#include <libsoup/soup.h>

#include <string>

#include "shell/page_files.h"
#include "shell/stream_relay_path.h"

namespace brimal::shell {
namespace {

void finishWithError(WebKitURISchemeRequest* request, GQuark domain, int code, const char* text) {
  GError* error = g_error_new_literal(domain, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The stream relay: a live stream of the local API read by the shell and
// handed to the page as the answer of its own scheme. The web engine opens at
// most 6 connections per host name for the page's images and fetches, so a
// preview wall of more streams reads them this way; the scheme handler has no
// such limit. Only the stream addresses that streamRelayTarget accepts are
// read, and only from the API's loopback address.
struct StreamRelay {
  SoupSession* session = nullptr;
};

SoupSession* newRelaySession() {
  // Enough connections for the largest wall and its retries; no I/O timeout,
  // as a stream waits for its frames (the page notices one that stops).
  return soup_session_new_with_options("max-conns", 96, "max-conns-per-host", 96, "timeout", 0, "idle-timeout", 5,
                                       nullptr);
}

// The web engine handles a "multipart/x-mixed-replace" answer itself (and
// fails a fetch() that reads such a body from the network); the page reads
// the parts itself, so it gets the same body as "multipart/mixed" with the
// same boundary.
std::string pageContentType(std::string type) {
  constexpr std::string_view replace = "multipart/x-mixed-replace";
  if (type.size() >= replace.size() && g_ascii_strncasecmp(type.c_str(), replace.data(), replace.size()) == 0) {
    type.replace(0, replace.size(), "multipart/mixed");
  }
  return type.empty() ? "application/octet-stream" : type;
}

struct RelayCall {
  WebKitURISchemeRequest* request;  // a toggle reference of ours
  SoupMessage* message;             // a reference of ours
  GCancellable* cancellable;        // a reference of ours
};

// The web engine lets go of a request that the page has dropped (its fetch
// aborted, the window gone): when ours is the last reference, a stream still
// waiting for the API's answer is cancelled.
void relayRequestToggled(gpointer data, GObject*, gboolean lastReference) {
  if (lastReference) g_cancellable_cancel(static_cast<RelayCall*>(data)->cancellable);
}

void relaySent(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<RelayCall*>(data);
  GError* error = nullptr;
  GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
  if (g_cancellable_is_cancelled(call->cancellable)) {
    // Nobody waits for the answer any more.
    if (body) g_object_unref(body);  // closes the connection
    if (error) g_error_free(error);
  } else if (!body) {
    webkit_uri_scheme_request_finish_error(call->request, error);
    g_error_free(error);
  } else {
    // The body streams on as the page reads it; once the page drops the
    // request the web engine lets go of the stream and the connection to the
    // API is closed with it.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, -1);
    webkit_uri_scheme_response_set_status(response, soup_message_get_status(call->message),
                                          soup_message_get_reason_phrase(call->message));
    const char* type = soup_message_headers_get_one(soup_message_get_response_headers(call->message), "Content-Type");
    const std::string pageType = pageContentType(type ? type : "");
    webkit_uri_scheme_response_set_content_type(response, pageType.c_str());
    // The page sees only these headers: its type (with the boundary) among them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", pageType.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(call->request, response);
    g_object_unref(response);
    g_object_unref(body);
  }
  g_object_unref(call->cancellable);
  g_object_unref(call->message);
  g_object_remove_toggle_ref(G_OBJECT(call->request), relayRequestToggled, call);
  delete call;
}

void relayStream(WebKitURISchemeRequest* request, const StreamRelay& relay) {
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  auto target = streamRelayTarget(webkit_uri_scheme_request_get_uri(request));
  if (!target || !method || std::string(method) != "GET") {
    finishWithError(request, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "不转发该请求");
    return;
  }
  SoupMessage* message = soup_message_new(SOUP_METHOD_GET, target->c_str());
  if (!message) {
    finishWithError(request, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "视频流地址无效");
    return;
  }
  // Sent without an Origin, as a program of this computer asks: the stream is
  // the page's, and the path rule above keeps the request to the streams.
  // A stream's connection is never reused: once the page lets go of the
  // stream it is closed, rather than read to an end that never comes.
  soup_message_headers_replace(soup_message_get_request_headers(message), "Connection", "close");
  auto* call = new RelayCall{request, message, g_cancellable_new()};
  g_object_add_toggle_ref(G_OBJECT(request), relayRequestToggled, call);
  soup_session_send_async(relay.session, message, G_PRIORITY_DEFAULT, call->cancellable, relaySent, call);
}

// Serves the page's files from memory, and the stream relay where it is on;
// anything else is "not found".
void servePageFile(WebKitURISchemeRequest* request, gpointer data) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri && isStreamRelayURL(uri)) {
    auto* relay = static_cast<const StreamRelay*>(data);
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
  StreamRelay* relay = options.streamRelay ? new StreamRelay{newRelaySession()} : nullptr;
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
