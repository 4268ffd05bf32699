#include "shell/gtk_page.h"

#include <string>

#include "shell/page_files.h"

namespace brimal::shell {
namespace {

// Serves the page's files from memory; anything else is "not found".
void servePageFile(WebKitURISchemeRequest* request, gpointer) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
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
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), servePageFile, nullptr, nullptr);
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
