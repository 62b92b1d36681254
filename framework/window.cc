// Windows and web views: creation, hooks, the local origin, the IPC bridge,
// the framework's own commands and WebDriver automation.
#include <libsoup/soup.h>

#include <cstdio>

#include "framework/app_impl.h"
#include "framework/assets.h"

namespace fw {
namespace {

// Signal data that keeps a shared object alive exactly as long as the
// handler stays connected.
template <class T>
void connect(gpointer instance, const char* signal, GCallback cb, std::shared_ptr<T> data) {
  g_signal_connect_data(
      instance, signal, cb, new std::shared_ptr<T>(std::move(data)),
      [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<T>*>(d); }, GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> data_of(gpointer d) {
  return *static_cast<std::shared_ptr<T>*>(d);
}

std::shared_ptr<App::Impl> app_of(gpointer d) { return static_cast<std::weak_ptr<App::Impl>*>(d)->lock(); }

gpointer box_app(App::Impl& app) { return new std::weak_ptr<App::Impl>(app.weak_from_this()); }

void unbox_app(gpointer d) { delete static_cast<std::weak_ptr<App::Impl>*>(d); }
void unbox_app_closure(gpointer d, GClosure*) { unbox_app(d); }

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

std::string request_uri(WebKitNavigationAction* action) {
  const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
  return uri && *uri ? uri : "about:blank";
}

std::string resolve_page(const std::string& url) {
  if (url.empty() || Url::parse(url)) return url;
  std::string_view key = url;
  while (key.starts_with('/')) key.remove_prefix(1);
  return std::string(kLocalOrigin) + "/" + std::string(key);
}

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
  try {
    return fn();
  } catch (...) {
    return fallback;
  }
}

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
  auto app = w.webview->app.lock();
  if (!app) return;
  WindowSettings s;
  s.label = w.label + "-popup-" + std::to_string(++app->popups);
  s.title = app->context.product_name;
  s.url = uri;
  (void)app->make_window(std::move(s));
}

// ---- web view signals ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer d) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto w = data_of<Window::Impl>(d);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = request_uri(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    if (!w->settings.on_navigation) return FALSE;
    auto url = Url::parse(uri);
    if (url && guarded(false, [&] { return w->settings.on_navigation(*url); }))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (ask_new_window(*w, uri)) open_new_window(*w, uri);
  return TRUE;
}

// window.open() and the like.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer d) {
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
  if (!WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return FALSE;
  auto w = data_of<Window::Impl>(d);
  if (w->webview->origin == kLocalOrigin)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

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
    auto url = Url::parse(uri ? uri : "");
    w->webview->origin = url ? url->origin() : "null";
    w->webview->events.reset();
    return;
  }
  if (!w->settings.on_page_load) return;
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto kind = event == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished;
  try {
    w->settings.on_page_load(Webview(w->webview), kind);
  } catch (...) {
  }
}

void on_window_destroy(GtkWidget*, gpointer d) {
  auto w = data_of<Window::Impl>(d);
  if (!w->alive.exchange(false)) return;
  w->window = nullptr;
  auto& wv = *w->webview;
  wv.alive = false;
  wv.view = nullptr;
  wv.events.reset();
  auto app = wv.app.lock();
  if (!app) return;
  std::erase(app->windows, w);
  {
    std::lock_guard lock(app->views_mutex);
    std::erase(app->views, w->webview);
  }
  if (app->windows.empty() && app->running)
    post_main([app] { app->request_exit(0); });
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer d) {
  auto wv = data_of<Webview::Impl>(d);
  auto app = wv->app.lock();
  JSCContext* context = jsc_value_get_context(value);
  if (!app || !wv->alive || !jsc_value_is_string(value)) {
    make_responder(reply, context, {}).reject("malformed IPC message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto msg = parse_ipc_message(text ? text : "", app->ipc_key);
  g_free(text);
  Responder responder = make_responder(reply, context, msg ? msg->command : std::string());
  if (!msg) {
    responder.reject(msg.error());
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

// ---- local origin ----

void on_scheme_request(WebKitURISchemeRequest* request, gpointer d) {
  auto app = app_of(d);
  std::optional<std::string> body;
  std::string mime = "text/plain";
  auto url = Url::parse(webkit_uri_scheme_request_get_uri(request));
  if (app && url && url->host == kLocalHost) {
    if (char* path = g_uri_unescape_string(url->path.c_str(), nullptr)) {
      std::string key = path;
      g_free(path);
      body = load_asset(app->context.assets, key);
      if (body) mime = mime_type_for(key);
    }
  }
  const int status = body ? 200 : 404;
  if (!body) body = "Not Found";
  auto* heap = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  // Text is UTF-8; without a charset WebKit would fall back to Latin-1.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type",
                               (is_text_type(mime) ? mime + "; charset=utf-8" : mime).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- automation ----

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
  std::sscanf(app->context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect_data(session, "create-web-view", G_CALLBACK(on_create_web_view), box_app(*app), unbox_app_closure,
                        GConnectFlags(0));
}

// ---- the framework's own commands ----

std::string invalid_args(const Invoke& call, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command + "`: " + std::string(reason);
}

const nlohmann::json* arg(Invoke& call, std::string_view key) {
  if (!call.args.is_object()) {
    call.responder.reject(invalid_args(call, key, "the arguments are not an object"));
    return nullptr;
  }
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    call.responder.reject(
        invalid_args(call, key, "command " + call.command + " missing required key " + std::string(key)));
    return nullptr;
  }
  return &*it;
}

std::optional<std::string> string_arg(Invoke& call, std::string_view key) {
  const nlohmann::json* v = arg(call, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    call.responder.reject(invalid_args(call, key, "expected a string"));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<long long> id_arg(Invoke& call, std::string_view key) {
  const nlohmann::json* v = arg(call, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) {
    call.responder.reject(invalid_args(call, key, "expected an integer"));
    return std::nullopt;
  }
  return v->get<long long>();
}

std::string payload_of(const Invoke& call) {
  nlohmann::json payload;
  if (call.args.is_object())
    if (auto it = call.args.find("payload"); it != call.args.end()) payload = *it;
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool App::Impl::core_command(Invoke& call) {
  const std::string& c = call.command;
  Responder& r = call.responder;
  if (c == "plugin:app|name") {
    r.resolve(context.product_name);
  } else if (c == "plugin:app|version") {
    r.resolve(context.version);
  } else if (c == "plugin:event|listen") {
    auto event = string_arg(call, "event");
    if (!event) return true;
    auto id = id_arg(call, "handler");
    if (!id) return true;
    call.webview.impl()->events.listen(*event, *id);
    r.resolve(*id);
  } else if (c == "plugin:event|unlisten") {
    auto event = string_arg(call, "event");
    if (!event) return true;
    auto id = id_arg(call, "eventId");
    if (!id) return true;
    call.webview.impl()->events.unlisten(*event, *id);
    r.resolve(nullptr);
  } else if (c == "plugin:event|emit") {
    auto event = string_arg(call, "event");
    if (!event) return true;
    emit(nullptr, *event, payload_of(call));
    r.resolve(nullptr);
  } else if (c == "plugin:event|emit_to") {
    const nlohmann::json* target = arg(call, "target");
    if (!target) return true;
    std::string label;
    if (target->is_string()) {
      label = target->get<std::string>();
    } else if (target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
      label = (*target)["label"].get<std::string>();
    } else {
      r.reject(invalid_args(call, "target", "expected a window label"));
      return true;
    }
    auto event = string_arg(call, "event");
    if (!event) return true;
    emit(&label, *event, payload_of(call));
    r.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

void App::Impl::dispatch(const std::shared_ptr<Webview::Impl>& view, IpcMessage msg, Responder responder) {
  Invoke call{std::move(msg.command), Webview(view), view->label, view->origin, std::move(msg.args), responder};
  if (call.command.starts_with("plugin:")) {
    if (auto ok = permissions.check(view->label, view->origin, call.command); !ok) {
      responder.reject(ok.error());
      return;
    }
    if (core_command(call)) return;
    std::string_view rest = std::string_view(call.command).substr(7);
    auto bar = rest.find('|');
    if (bar != std::string_view::npos) {
      std::string_view name = rest.substr(0, bar), command = rest.substr(bar + 1);
      App app = handle();
      for (const auto& p : plugins)
        if (p->name() == name && p->handle(app, command, call)) return;
    }
    responder.reject("command " + call.command + " is not implemented");
    return;
  }
  if (invoke_handler && invoke_handler(call)) return;
  responder.reject(unknown_command_error(call.command));
}

Result<void> setup_web_context(App::Impl& app) {
  WebKitWebsiteDataManager* data = nullptr;
  // The web views keep their storage in the user's local (state and cache)
  // folders, apart from the application's own data folder. Under WebDriver
  // too: a test that runs the program again on the same folders sees what
  // the pages stored, and one that wants a clean profile gives it fresh
  // folders.
  const char* state = g_get_user_state_dir();
  const char* cache = g_get_user_cache_dir();
  if (app.context.identifier.empty() || !state || !*state || !cache || !*cache) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string data_dir = (std::filesystem::path(state) / app.context.identifier / "webview").string();
    std::string cache_dir = (std::filesystem::path(cache) / app.context.identifier / "webview").string();
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  }
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  if (!app.context.test_trusted_cert_file.empty() && !app.context.test_trusted_host.empty()) {
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_file(app.context.test_trusted_cert_file.c_str(), &err);
    if (!cert) {
      std::string msg = "test certificate " + app.context.test_trusted_cert_file + ": " + err->message;
      g_error_free(err);
      g_object_unref(ctx);
      return Result<void>::fail(msg);
    }
    webkit_web_context_allow_tls_certificate_for_host(ctx, cert, app.context.test_trusted_host.c_str());
    g_object_unref(cert);
  }

  const std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, box_app(app), unbox_app);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  if (app.automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect_data(ctx, "automation-started", G_CALLBACK(on_automation_started), box_app(app),
                          unbox_app_closure, GConnectFlags(0));
  }
  app.web_context = ctx;
  return {};
}

Result<std::shared_ptr<Window::Impl>> App::Impl::make_window(WindowSettings s) {
  auto wv = std::make_shared<Webview::Impl>();
  wv->label = s.label;
  wv->app = weak_from_this();
  auto w = std::make_shared<Window::Impl>();
  w->label = s.label;
  w->webview = wv;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  for (auto [source, frames] : {std::pair(&page_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME),
                                std::pair(&frame_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES)}) {
    if (source->empty()) continue;
    WebKitUserScript* script = webkit_user_script_new(source->c_str(), frames,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  const std::string handler(kIpcHandlerName);
  connect(ucm, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_ipc_message), wv);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(), nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            ucm, "is-controlled-by-automation", gboolean(automation), nullptr));
  g_object_unref(ucm);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), s.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), s.width, s.height);
  if (s.min_width || s.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = s.min_width.value_or(1);
    geometry.min_height = s.min_height.value_or(1);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (icon) gtk_window_set_icon(GTK_WINDOW(win), icon);
  gtk_container_add(GTK_CONTAINER(win), view);
  if (s.center) center_in_work_area(GTK_WINDOW(win), s.width, s.height);

  w->window = GTK_WINDOW(win);
  wv->view = WEBKIT_WEB_VIEW(view);
  const std::string page = resolve_page(s.url);
  w->settings = std::move(s);

  connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  connect(view, "create", G_CALLBACK(on_create), w);
  connect(view, "close", G_CALLBACK(on_close), w);
  connect(view, "permission-request", G_CALLBACK(on_permission_request), w);
  connect(win, "destroy", G_CALLBACK(on_window_destroy), w);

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
const std::string kEmpty;
}

const std::string& Webview::label() const { return impl_ ? impl_->label : kEmpty; }
const std::string& Webview::window_label() const { return impl_ ? impl_->label : kEmpty; }
bool Webview::valid() const { return impl_ && impl_->alive; }

std::string Webview::url() const {
  if (!impl_ || !impl_->view) return {};
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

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
  if (settings.label.empty()) return Result<Window>::fail("a window needs a label");
  if (get_window(settings.label))
    return Result<Window>::fail("a window labelled \"" + settings.label + "\" already exists");
  auto w = impl_->make_window(std::move(settings));
  if (!w) return Result<Window>::fail(w.error());
  return Window(*w);
}

std::optional<Window> App::get_window(std::string_view label) const {
  for (const auto& w : impl_->windows)
    if (w->label == label) return Window(w);
  return std::nullopt;
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (const auto& w : impl_->windows) out.emplace_back(w);
  return out;
}

}  // namespace fw
