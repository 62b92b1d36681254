// The application: builder, loop, run events, managed state, path
// resolver, system opener and events to a window label.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "framework/app_impl.h"
#include "framework/event_wire.h"

extern char** environ;

namespace fw {

std::vector<std::string>& process_args() {
  static std::vector<std::string> args;
  return args;
}

bool& process_automation() {
  static bool on = false;
  return on;
}

namespace {

// The memory size the web processes' script engine plans its heap for.
constexpr const char* kWebHeapRamBytes = "268435456";  // 256 MiB

// What init_process put into the process's environment (names), taken out
// again for every program the app starts.
std::vector<std::string>& added_variables() {
  static std::vector<std::string> names;
  return names;
}

// The engine sizes its garbage collector's heap growth from the machine's
// memory: on a desktop with gigabytes it let a page that takes in device
// output as fast as it comes run on young-generation collections alone,
// and a flood took the console's web process past a gigabyte, most of it
// dead objects waiting for a full collection. Told of a small machine, it
// collects fully every few hundred milliseconds under a flood, keeps the
// live heap near 20 MiB and the terminal runs no slower.
//
// WebKit has no setting for it: it reaches the engine only through the
// environment, which every web process (of both windows) inherits from this
// one. It is set here, before any thread runs (setenv beside a getenv on
// another thread is not safe), and taken out of the environment of every
// program the app starts (the system's handler of a link, a restart, the
// installer), so that a browser opened for a link does not plan its heap
// for 256 MiB. A value the user set is kept, and passed on as it came.
void set_web_process_environment() {
  if (std::getenv("JSC_forceRAMSize")) return;
  ::setenv("JSC_forceRAMSize", kWebHeapRamBytes, 0);
  added_variables().push_back("JSC_forceRAMSize");
}

std::vector<std::string> startup_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(added_variables().begin(), added_variables().end(), name) == added_variables().end())
      out.emplace_back(entry);
  }
  return out;
}

}  // namespace

void init_process(int argc, char** argv) {
  auto& args = process_args();
  args.assign(argv, argv + argc);
  process_automation() = false;
  for (int i = 1; i < argc; ++i)
    if (args[i] == "--automation") process_automation() = true;
  set_web_process_environment();
}

void post_main(std::function<void()> fn, int priority) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      priority,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string unknown_command_error(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

// ---- Builder ----

struct Builder::Impl {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  InvokeHandler invoke_handler;
  SetupHook setup;
};

Builder::Builder() : impl_(std::make_shared<Impl>()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  impl_->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  impl_->setup = std::move(hook);
  return *this;
}

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  impl_->states.emplace(type, std::move(state));
}

Result<App> Builder::build(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) return Result<App>::fail("cannot open the display");

  auto app = std::make_shared<App::Impl>();
  app->context = std::move(context);
  app->plugins = std::move(impl_->plugins);
  app->states = std::move(impl_->states);
  app->invoke_handler = std::move(impl_->invoke_handler);
  app->setup = std::move(impl_->setup);
  app->automation = process_automation();

  std::vector<PermissionDef> defs = core_permission_defs();
  for (const auto& p : app->plugins)
    for (auto& d : p->permission_defs()) defs.push_back(std::move(d));
  for (const auto& d : app->context.permission_defs) defs.push_back(d);
  auto permissions = Permissions::build(app->context.capabilities, defs);
  if (!permissions) return Result<App>::fail(permissions.error());
  app->permissions = std::move(*permissions);

  if (!app->context.window_icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, app->context.window_icon_png.data(), app->context.window_icon_png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) app->icon = GDK_PIXBUF(g_object_ref(pb));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    if (!app->icon) return Result<App>::fail("the window icon is not a readable PNG");
  }

  if (auto r = setup_web_context(*app); !r) return Result<App>::fail(r.error());

  App handle(app);
  for (const auto& p : app->plugins) {
    const nlohmann::json& all = app->context.plugins;
    nlohmann::json config;
    if (all.is_object())
      if (auto it = all.find(p->name()); it != all.end()) config = *it;
    if (auto r = p->init(handle, config); !r)
      return Result<App>::fail("plug-in " + p->name() + ": " + r.error());
    if (auto script = p->page_script(); !script.empty()) app->frame_script += script + "\n";
  }
  return handle;
}

// ---- App ----

void App::Impl::deliver(RunEventKind kind, std::string label) {
  if (!on_event) return;
  App app = handle();
  on_event(app, RunEvent{kind, std::move(label)});
}

void App::Impl::request_exit(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  deliver(RunEventKind::ExitRequested);
  if (running) gtk_main_quit();
}

void App::run(RunCallback on_event) {
  auto& a = *impl_;
  a.on_event = std::move(on_event);
  a.running = true;
  post_main([self = impl_] {
    if (self->exiting) return;
    if (self->setup) {
      App app = self->handle();
      auto r = self->setup(app);
      if (!r) {
        std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
        std::fflush(nullptr);
        std::_Exit(1);
      }
    }
    self->deliver(RunEventKind::Ready);
  });
  if (!a.exiting) gtk_main();
  a.deliver(RunEventKind::Exit);
  // Worker threads may still run (sessions, downloads); ending here without
  // static destructors keeps them from being torn down under their feet.
  std::fflush(nullptr);
  std::_Exit(a.exit_code);
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(impl_->state_mutex);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

void App::manage_erased(std::type_index type, std::shared_ptr<void> state) const {
  std::lock_guard lock(impl_->state_mutex);
  impl_->states.emplace(type, std::move(state));
}

void App::post(std::function<void()> fn) const { post_main(std::move(fn)); }

void App::exit(int code) const {
  post_main([self = impl_, code] { self->request_exit(code); });
}

void App::restart() const {
  const auto& args = process_args();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>("orvanel"));
  argv.push_back(nullptr);
  auto env = startup_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::fflush(nullptr);
  execve("/proc/self/exe", argv.data(), envp.data());
  std::fprintf(stderr, "restart failed: cannot run /proc/self/exe\n");
  std::fflush(nullptr);
  std::_Exit(1);
}

Result<void> App::open_with_system(std::string_view url_or_path) const {
  std::string text(url_or_path);
  std::string uri;
  if (g_uri_peek_scheme(text.c_str())) {
    uri = text;
  } else {
    std::error_code ec;
    auto abs = std::filesystem::absolute(text, ec);
    if (ec) return Result<void>::fail(ec.message());
    GError* err = nullptr;
    char* u = g_filename_to_uri(abs.c_str(), nullptr, &err);
    if (!u) {
      std::string msg = err->message;
      g_error_free(err);
      return Result<void>::fail(msg);
    }
    uri = u;
    g_free(u);
  }
  GAppLaunchContext* launch = g_app_launch_context_new();
  for (const auto& name : added_variables()) g_app_launch_context_unsetenv(launch, name.c_str());
  GError* err = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(uri.c_str(), launch, &err);
  g_object_unref(launch);
  if (!opened) {
    std::string msg = err ? err->message : "cannot open " + uri;
    if (err) g_error_free(err);
    return Result<void>::fail(msg);
  }
  return {};
}

std::vector<std::string> App::launch_environment() const { return startup_environment(); }

std::optional<std::filesystem::path> App::app_data_dir() const {
  const char* base = g_get_user_data_dir();
  if (!base || !*base || impl_->context.identifier.empty()) return std::nullopt;
  return std::filesystem::path(base) / impl_->context.identifier;
}

std::optional<std::filesystem::path> App::document_dir() const {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (!dir || !*dir) return std::nullopt;
  return std::filesystem::path(dir);
}

std::filesystem::path App::temp_dir() const { return g_get_tmp_dir(); }

const std::string& App::product_name() const { return impl_->context.product_name; }
const std::string& App::version() const { return impl_->context.version; }
const std::string& App::identifier() const { return impl_->context.identifier; }
const std::vector<std::string>& App::args() const { return process_args(); }

// ---- events ----

namespace {

// What the answer to one batch needs to find its channel and its slot.
struct Delivery {
  std::weak_ptr<App::Impl> app;
  std::weak_ptr<Webview::Impl> view;
  std::uint64_t batch;
  std::optional<std::size_t> slot;
};

void post_flush(const std::weak_ptr<App::Impl>& weak_app, std::weak_ptr<Webview::Impl> weak) {
  post_main(
      [weak_app, weak] {
        auto app = weak_app.lock();
        auto v = weak.lock();
        if (app && v) app->flush_events(v);
      },
      kEventPriority);
}

// The page's extension has run the batch (or the page has gone, and WebKit
// answers with an error): its slot is free, and the next may go.
void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
  if (WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
    g_object_unref(reply);
  auto v = d->view.lock();
  if (!v) return;
  if (d->slot) v->ring.give_back(*d->slot);
  if (v->events.evaluated(d->batch)) post_flush(d->app, v);
}

GBytes* bytes_of(std::string text) {
  auto* heap = new std::string(std::move(text));
  return g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                    heap);
}

}  // namespace

void App::Impl::emit(const std::string* label, std::string_view event, std::string payload_json) {
  std::vector<std::shared_ptr<Webview::Impl>> targets;
  {
    std::lock_guard lock(views_mutex);
    for (const auto& v : views)
      if (!label || v->label == *label) targets.push_back(v);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto& v = targets[i];
    std::string payload = i + 1 == targets.size() ? std::move(payload_json) : payload_json;
    if (v->events.push(event, std::move(payload)) == EventChannel::Push::QueuedFirst) post_flush(weak_from_this(), v);
  }
}

void App::Impl::flush_events(const std::shared_ptr<Webview::Impl>& v) {
  auto batch = v->events.take();
  if (batch.events.empty()) return;
  if (!v->view) {
    v->events.consumed(batch.id);
    (void)v->events.evaluated(batch.id);
    return;
  }
  if (batch.more) post_flush(weak_from_this(), v);
  send_batch(v, std::move(batch));
}

// The batch goes into a free slot of the page's shared memory, and a small
// message tells the page's extension where it is. The first batch of a
// document is preceded by the memory itself (the document may be in a web
// process of its own). A batch that fits no slot, or a system that gives no
// shared memory, sends its bytes inside the message instead.
void App::Impl::send_batch(const std::shared_ptr<Webview::Impl>& v, EventChannel::Batch batch) {
  const std::size_t size = wire::batch_size(batch.events);
  if (!v->ring_sent && v->ring.open()) {
    GUnixFDList* fds = g_unix_fd_list_new();
    if (g_unix_fd_list_append(fds, v->ring.fd(), nullptr) >= 0) {
      webkit_web_view_send_message_to_page(
          v->view,
          webkit_user_message_new_with_fd_list(wire::kRingMessage, g_variant_new("(t)", guint64(EventRing::size())), fds),
          nullptr, nullptr, nullptr);
      v->ring_sent = true;
    }
    g_object_unref(fds);
  }
  auto slot = v->ring_sent ? v->ring.take(size) : std::nullopt;
  WebKitUserMessage* message;
  if (slot) {
    wire::write_batch(v->ring.at(*slot), batch.events);
    message = webkit_user_message_new(wire::kBatchMessage, g_variant_new("(ttt)", guint64(batch.id), guint64(*slot),
                                                                         guint64(size)));
  } else {
    std::string bytes(size, '\0');
    wire::write_batch(bytes.data(), batch.events);
    GBytes* b = bytes_of(std::move(bytes));
    message = webkit_user_message_new(
        wire::kInlineBatchMessage,
        g_variant_new("(t@ay)", guint64(batch.id), g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, b, TRUE)));
    g_bytes_unref(b);
  }
  batch.events = {};
  webkit_web_view_send_message_to_page(v->view, message, nullptr, on_delivered,
                                       new Delivery{weak_from_this(), v, batch.id, slot});
}

EventChannel::Pressure App::Impl::backlog_reporter(const std::string& label) {
  return [weak = weak_from_this(), label](bool over) {
    auto app = weak.lock();
    if (!app) return;
    std::lock_guard lock(app->backlog_mutex);
    if (auto it = app->backlog_watchers.find(label); it != app->backlog_watchers.end() && it->second)
      it->second(over);
  };
}

Result<void> App::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
  std::string l(label);
  impl_->emit(&l, event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

Result<void> App::emit_to_raw(std::string_view label, std::string_view event, std::string payload_json) const {
  // The text becomes part of a script; anything but one JSON value would
  // break the whole batch it travels in.
  if (!nlohmann::json::accept(payload_json)) return Result<void>::fail("the event payload is not JSON");
  return emit_to_prebuilt(label, event, std::move(payload_json));
}

Result<void> App::emit_to_prebuilt(std::string_view label, std::string_view event, std::string payload_json) const {
  std::string l(label);
  impl_->emit(&l, event, std::move(payload_json));
  return {};
}

void App::watch_event_backlog(std::string_view label, std::function<void(bool over)> watcher) const {
  std::string l(label);
  {
    std::lock_guard lock(impl_->backlog_mutex);
    impl_->backlog_watchers[l] = std::move(watcher);
  }
  // A page of that label may be over budget already: it tells the new
  // watcher its state now.
  std::vector<std::shared_ptr<Webview::Impl>> targets;
  {
    std::lock_guard lock(impl_->views_mutex);
    for (const auto& v : impl_->views)
      if (v->label == l) targets.push_back(v);
  }
  for (const auto& v : targets) v->events.on_pressure(impl_->backlog_reporter(l));
}

}  // namespace fw
