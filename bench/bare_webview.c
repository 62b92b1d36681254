/* The reference the page benchmarks measure the program against: WebKitGTK
   windows with the toolkit's defaults, one per URL, each showing its page,
   nothing else (the environment may carry the engine's own settings, as
   the program's web processes get them). With --automation (first
   argument) WebKitWebDriver can drive it as it drives the program, so that
   both run under the same driver.

   usage: bare_webview [--automation] [--size=WxH] URL [[--size=WxH] URL]...
   (--size: of the windows of the URLs after it; 1100x720 before any) */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
#include <string.h>

static gboolean automation;
static int width = 1100, height = 720;
static int open_windows;

static void on_destroy(GtkWidget* win, gpointer d) {
  (void)win;
  (void)d;
  if (--open_windows == 0) gtk_main_quit();
}

static GtkWidget* new_window(WebKitWebContext* ctx, WebKitWebView** out) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                            "is-controlled-by-automation", automation, NULL));
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  gtk_container_add(GTK_CONTAINER(win), view);
  open_windows++;
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), NULL);
  gtk_widget_show_all(win);
  *out = WEBKIT_WEB_VIEW(view);
  return win;
}

static WebKitWebView* on_create_web_view(WebKitAutomationSession* s, gpointer ctx) {
  (void)s;
  WebKitWebView* view = NULL;
  new_window(WEBKIT_WEB_CONTEXT(ctx), &view);
  return view;
}

static void on_automation_started(WebKitWebContext* ctx, WebKitAutomationSession* session, gpointer d) {
  (void)d;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare_webview");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), ctx);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "--automation") == 0) {
    automation = TRUE;
    arg++;
  }
  if (arg >= argc) {
    g_printerr("usage: bare_webview [--automation] [--size=WxH] URL [[--size=WxH] URL]...\n");
    return 2;
  }
  WebKitWebContext* ctx = webkit_web_context_get_default();
  if (automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }
  for (; arg < argc; arg++) {
    if (sscanf(argv[arg], "--size=%dx%d", &width, &height) == 2) continue;
    WebKitWebView* view = NULL;
    new_window(ctx, &view);
    webkit_web_view_load_uri(view, argv[arg]);
  }
  gtk_main();
  return 0;
}
