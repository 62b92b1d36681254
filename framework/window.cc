// Windows and web views: creation, the page hooks (navigation, new
// windows, page loads), the page's messages to the IPC bridge, and the
// handles' operations.
#include "framework/app_impl.h"

namespace fw {
namespace {

// Signal data that keeps a shared object alive exactly as long as the
// handler stays connected.
template <class T>
void connect(gpointer instance, const char* signal, GCallback cb, std::shared_ptr<T> data) {
  // The copied shared_ptr lives on the heap as the closure's data. The capture-free lambda becomes
  // the closure's destroy notify, which deletes it and so drops that one reference when the
  // closure goes away.
  g_signal_connect_data(
      instance, signal, cb, new std::shared_ptr<T>(std::move(data)),
      [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<T>*>(d); }, GConnectFlags(0));
}

// The pointer must be one that connect made with the same T. Returning a copy gives the handler
// its own reference for as long as it runs.
template <class T>
std::shared_ptr<T> data_of(gpointer d) {
  return *static_cast<std::shared_ptr<T>*>(d);
}

// Runs the script in the default script world with no cancellable and no callback, so its result
// and any script error are dropped. The explicit length means the string needs no terminator.
void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// A missing action, or a request with a null or empty URI, becomes "about:blank", so the hooks
// always get some text to parse.
std::string request_uri(WebKitNavigationAction* action) {
  const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
  return uri && *uri ? uri : "about:blank";
}

// An empty string stays empty, so make_window loads nothing. Text that Url::parse accepts passes
// unchanged. Anything else is a path under the local origin with its leading slashes removed:
// "//app/index.html" becomes kLocalOrigin + "/app/index.html".
std::string resolve_page(const std::string& url) {
  if (url.empty() || Url::parse(url)) return url;
  std::string_view key = url;
  while (key.starts_with('/')) key.remove_prefix(1);
  return std::string(kLocalOrigin) + "/" + std::string(key);
}

// Uses the primary monitor, else the first one, and does nothing without a display or monitor.
// With a work area at x 0 and width 1920 and a window 800 wide, x = 0 + 560. A window larger than
// the area is clamped to its left or top edge.
void center_in_work_area(GtkWindow* window, int width, int height) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int x = area.x + std::max(0, (area.width - width) / 2);
  int y = area.y + std::max(0, (area.height - height) / 2);
  gtk_window_move(window, x, y);
}

// Hooks are the program's code called from WebKit's signals; an exception
// must not unwind through C, so it counts as the cautious answer.
template <class F>
auto guarded(decltype(std::declval<F>()()) fallback, F&& fn) -> decltype(fn()) {
  // Every exception type is caught, and the fallback is converted to the hook's return type. For
  // the bool hooks here, that means refusing.
  try {
    return fn();
  } catch (...) {
    return fallback;
  }
}

// Refused when there is no hook or the URI does not parse. Only an explicit Allow opens a window.
// The hook gets default-constructed WindowFeatures, not the page's requested ones.
bool ask_new_window(Window::Impl& w, const std::string& uri) {
  if (!w.settings.on_new_window) return false;
  auto url = Url::parse(uri);
  if (!url) return false;
  return guarded(false, [&] { return w.settings.on_new_window(*url, WindowFeatures{}) == NewWindowResponse::Allow; });
}

// An allowed new window is a window of the framework's own with a web view
// of its own (its own bridge, label and origin), never one WebKit relates to
// the opener: a related view would share the opener's message handler and
// so its permissions. The page gets no handle on it (like noopener).
void open_new_window(Window::Impl& w, const std::string& uri) {
  // Once the app is gone, as during shutdown, the request is dropped.
  auto app = w.webview->app.lock();
  if (!app) return;
  WindowSettings s;
  // A per-app counter numbers the popups: the third popup opened from any window of an app whose
  // opener is "main" is labelled "main-popup-3". A failure from make_window is discarded, so
  // nothing opens.
  s.label = w.label + "-popup-" + std::to_string(++app->popups);
  s.title = app->context.product_name;
  s.url = uri;
  (void)app->make_window(std::move(s));
}

// ---- web view signals ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer d) {
  // Other decisions, such as responses, return FALSE and get WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto w = data_of<Window::Impl>(d);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = request_uri(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // With no navigation hook, WebKit decides. With a hook, the navigation goes ahead only when
    // the URI parses and the hook returns true without throwing.
    if (!w->settings.on_navigation) return FALSE;
    auto url = Url::parse(uri);
    if (url && guarded(false, [&] { return w->settings.on_navigation(*url); }))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // WebKit is always refused the new window. When the hook allows it, the framework opens its own
  // window instead.
  webkit_policy_decision_ignore(decision);
  if (ask_new_window(*w, uri)) open_new_window(*w, uri);
  return TRUE;
}

// window.open() and the like.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer d) {
  // Returning no widget tells WebKit that no view was created.
  auto w = data_of<Window::Impl>(d);
  std::string uri = request_uri(action);
  if (ask_new_window(*w, uri)) open_new_window(*w, uri);
  return nullptr;
}

// Reading what another application put on the clipboard needs the page's
// own user gesture and, in WebKit, this permission. The program's local pages
// get it (their Paste buttons); pages of any other origin keep WebKit's
// refusal.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer d) {
  // Other permission kinds return FALSE and are left to WebKit's default handling.
  if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
  auto w = data_of<Window::Impl>(d);
  // The origin is the one stored when the current document committed. An exact string match is
  // needed, and "null" never matches.
  if (w->webview->origin == kLocalOrigin)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// The page's window.close() destroys the whole window, which leads to on_window_destroy.
void on_close(WebKitWebView*, gpointer d) {
  auto w = data_of<Window::Impl>(d);
  if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer d) {
  auto w = data_of<Window::Impl>(d);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: its origin decides its permissions, and it starts
    // with no listener.
    const char* uri = webkit_web_view_get_uri(view);
    // A missing or unparsable URI gives the origin "null", which matches no permission check.
    auto url = Url::parse(uri ? uri : "");
    w->webview->origin = url ? url->origin() : "null";
    w->webview->events.reset();
    w->webview->ring_sent = false;  // it may be shown by another web process
    return;
  }
  // Commits are handled above even without a hook. Only Started and Finished reach the hook, so
  // Redirected is never reported.
  if (!w->settings.on_page_load) return;
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto kind = event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished;
  try {
    w->settings.on_page_load(Webview(w->webview), kind);
  } catch (...) {
  }
}

// A crashed page consumes nothing more; the view shows nothing until it is
// loaded again, which starts a new document with no listener.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer d) {
  auto& wv = *data_of<Window::Impl>(d)->webview;
  wv.events.reset();
  wv.ring_sent = false;
}

// On the first destroy, the alive flag is swapped to false; any later call returns here, so
// teardown runs once.
void on_window_destroy(GtkWidget*, gpointer d) {
  auto w = data_of<Window::Impl>(d);
  if (!w->alive.exchange(false)) return;
  w->window = nullptr;
  auto& wv = *w->webview;
  wv.alive = false;
  wv.view = nullptr;
  wv.events.reset();
  let_go_of_replies(wv);
  auto app = wv.app.lock();
  if (!app) return;
  // Removes the app's references only. The signal closures still hold theirs until they are
  // disconnected.
  std::erase(app->windows, w);
  {
    std::lock_guard lock(app->views_mutex);
    std::erase(app->views, w->webview);
  }
  // When the last window closes while the app runs, the exit request is posted rather than called,
  // so it runs after this handler returns.
  if (app->windows.empty() && app->running)
    post_main([app] { app->request_exit(0); });
}

// Always returns TRUE: every message is answered through the reply, either resolved or rejected.
gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer d) {
  auto wv = data_of<Webview::Impl>(d);
  auto app = wv->app.lock();
  note_script_context(jsc_value_get_context(value));
  // A dead view, a finished app, or a value that is not a string is rejected before any parsing.
  if (!app || !wv->alive || !jsc_value_is_string(value)) {
    make_responder(reply, wv, {}).reject("malformed IPC message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  // Parsing uses this view's key, so a message without the bridge's key fails here with the
  // parser's error.
  auto msg = parse_ipc_message(text ? text : "", wv->ipc_key);
  g_free(text);
  // The responder is built before the check, so a failed parse is rejected with an empty command
  // name.
  Responder responder = make_responder(reply, wv, msg ? msg->command : std::string());
  if (!msg) {
    responder.reject(msg.error());
    return TRUE;
  }
  if (msg->command == kConsumedMessage) {
    // A missing or non-unsigned batch field is skipped silently, but the call still resolves with
    // null.
    if (auto it = msg->args.find("batch"); it != msg->args.end() && it->is_number_unsigned())
      wv->events.consumed(it->get<std::uint64_t>());
    responder.resolve(nullptr);
    return TRUE;
  }
  // A command body that throws must not unwind through WebKit: the call
  // fails with the exception's text instead.
  try {
    app->dispatch(wv, std::move(*msg), responder);
  } catch (const std::exception& e) {
    responder.reject(e.what());
  } catch (...) {
    responder.reject("command failed");
  }
  return TRUE;
}

}  // namespace

Result<std::shared_ptr<Window::Impl>> App::Impl::make_window(WindowSettings s) {
  auto wv = std::make_shared<Webview::Impl>();
  wv->label = s.label;
  wv->app = weak_from_this();
  auto w = std::make_shared<Window::Impl>();
  w->label = s.label;
  w->webview = wv;

  // Each view gets a new key, embedded in its own bridge script.
  wv->ipc_key = new_ipc_key();
  // The bridge goes to top frames only: a sub-frame never holds the key.
  std::string bridge = bridge_script(wv->ipc_key);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge goes to top frames and frame_script to every frame, both at document start. An
  // empty source is skipped.
  for (auto [source, frames] : {std::pair(&bridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME),
                                std::pair(&frame_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES)}) {
    if (source->empty()) continue;
    WebKitUserScript* script = webkit_user_script_new(source->c_str(), frames,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  const std::string handler(kIpcHandlerName);
  // This handler's data is the webview impl, not the window. The signal is connected before the
  // handler name is registered.
  connect(ucm, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_ipc_message), wv);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(), nullptr);

  // Every view shares the app's web_context. The view holds its own reference to the content
  // manager, so the local one is released next.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            ucm, "is-controlled-by-automation", gboolean(automation), nullptr));
  g_object_unref(ucm);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), s.width, s.height);
  // Hints are set only when either minimum is given, and an unset side becomes 1: a min_width of
  // 400 with no min_height gives 400×1.
  if (s.min_width || s.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = s.min_width.value_or(1);
    geometry.min_height = s.min_height.value_or(1);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (icon) gtk_window_set_icon(GTK_WINDOW(win), icon);
  gtk_container_add(GTK_CONTAINER(win), view);
  // Centering uses the requested default size, before the window is shown.
  if (s.center) center_in_work_area(GTK_WINDOW(win), s.width, s.height);

  w->window = GTK_WINDOW(win);
  wv->view = WEBKIT_WEB_VIEW(view);
  // Resolved before s is moved into settings, since s.url is moved-from after that.
  const std::string page = resolve_page(s.url);
  w->settings = std::move(s);

  // Each handler holds its own reference to w, which keeps the window impl alive while any handler
  // stays connected.
  connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  connect(view, "create", G_CALLBACK(on_create), w);
  connect(view, "close", G_CALLBACK(on_close), w);
  connect(view, "permission-request", G_CALLBACK(on_permission_request), w);
  connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  connect(win, "destroy", G_CALLBACK(on_window_destroy), w);
  wv->events.on_pressure(backlog_reporter(wv->label));

  // Registered before showing, so get_window finds the window at once.
  windows.push_back(w);
  {
    std::lock_guard lock(views_mutex);
    views.push_back(wv);
  }
  gtk_widget_show_all(win);
  if (!page.empty()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  return w;
}

// ---- handles ----

namespace {
// A static empty string keeps the returned references valid for empty handles.
const std::string kEmpty;
}

const std::string& Webview::label() const { return impl_ ? impl_->label : kEmpty; }
// Both labels read the view's label, which make_window sets equal to its window's label.
const std::string& Webview::window_label() const { return impl_ ? impl_->label : kEmpty; }
bool Webview::valid() const { return impl_ && impl_->alive; }

std::string Webview::url() const {
  if (!impl_ || !impl_->view) return {};
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

// The check runs on the calling thread and the script runs later on the main loop. If the view is
// gone by then, it is skipped silently, so success means only "queued".
Result<void> Webview::eval(std::string script) const {
  if (!valid()) return Result<void>::fail("the web view is gone");
  post_main([weak = std::weak_ptr<Impl>(impl_), script = std::move(script)] {
    if (auto v = weak.lock(); v && v->view) evaluate(v->view, script);
  });
  return {};
}

App Invoke::app() const { return App(webview.impl() ? webview.impl()->app.lock() : nullptr); }

const std::string& Window::label() const { return impl_ ? impl_->label : kEmpty; }
Webview Window::webview() const { return impl_ ? Webview(impl_->webview) : Webview(); }
Result<void> Window::eval(std::string script) const { return webview().eval(std::move(script)); }

Result<void> Window::set_focus() const {
  if (!impl_ || !impl_->alive) return Result<void>::fail("the window is gone");
  post_main([weak = std::weak_ptr<Impl>(impl_)] {
    if (auto w = weak.lock(); w && w->window) gtk_window_present(w->window);
  });
  return {};
}

std::pair<int, int> Window::inner_size() const {
  if (!impl_ || !impl_->window) return {0, 0};
  int width = 0, height = 0;
  gtk_window_get_size(impl_->window, &width, &height);
  return {width, height};
}

std::string Window::title() const {
  if (!impl_ || !impl_->window) return {};
  const char* t = gtk_window_get_title(impl_->window);
  return t ? t : "";
}

Result<Window> App::create_window(WindowSettings settings) {
  // Only this path rejects empty or duplicate labels. Popups call make_window directly.
  if (settings.label.empty()) return Result<Window>::fail("a window needs a label");
  if (get_window(settings.label))
    return Result<Window>::fail("a window labelled \"" + settings.label + "\" already exists");
  auto w = impl_->make_window(std::move(settings));
  if (!w) return Result<Window>::fail(w.error());
  return Window(*w);
}

// A linear search that returns the first window with an equal label.
std::optional<Window> App::get_window(std::string_view label) const {
  for (const auto& w : impl_->windows)
    if (w->label == label) return Window(w);
  return std::nullopt;
}

// A snapshot of handles; later window changes do not affect it.
std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (const auto& w : impl_->windows) out.emplace_back(w);
  return out;
}

}  // namespace fw
