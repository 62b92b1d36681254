// WebDriver automation: the application information a session sees, and
// the windows it asks for ("automation-<n>").
#include <cstdio>

#include "framework/app_impl.h"

namespace fw {
namespace {

// Opens a window for a session's new web view, labelled "automation-1", "automation-2" and so on.
// The counter goes up before make_window, so a failed window still uses up its number. Returns
// null when the app is gone or the window could not be made.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer d) {
  auto app = app_of(d);
  if (!app) return nullptr;
  WindowSettings s;
  s.label = "automation-" + std::to_string(++app->automation_windows);
  s.title = app->context.product_name;
  s.url = "about:blank";
  auto w = app->make_window(std::move(s));
  return w ? (*w)->webview->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer d) {
  auto app = app_of(d);
  if (!app) return;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Fields that do not parse stay 0: "1.4" reports 1.4.0, and a non-numeric version reports 0.0.0.
  std::sscanf(app->context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Each session gets its own boxed weak pointer, deleted with the signal's closure, so the
  // handler never keeps the app alive.
  g_signal_connect_data(session, "create-web-view", G_CALLBACK(on_create_web_view), box_app(*app), unbox_app_closure,
                        GConnectFlags(0));
}

}  // namespace

void enable_automation(App::Impl& app, WebKitWebContext* ctx) {
  webkit_web_context_set_automation_allowed(ctx, TRUE);
  g_signal_connect_data(ctx, "automation-started", G_CALLBACK(on_automation_started), box_app(app), unbox_app_closure,
                        GConnectFlags(0));
}

}  // namespace fw
