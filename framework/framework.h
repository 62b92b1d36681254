// The web-view desktop layer: an application loop on GTK 3 with WebKitGTK 4.1
// web views, a local origin that serves embedded (brotli-compressed) assets,
// an IPC bridge for named commands, events pushed to windows by label,
// managed state and per-window permissions for the framework's own commands.
//
// Threads: every operation marked "main thread" must be called on the GTK
// main thread (hooks, the invoke handler and the setup hook are called
// there). Operations marked "any thread" post their work to the main thread
// when they need it and never wait for a page.
//
// This layer knows nothing of consoles, sessions or updates.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace fw {

using orv::Error;
using orv::Result;

// The framework's own URL scheme and the host name of its local origin.
// Pages are served as "<kLocalScheme>://<kLocalHost>/<asset key>"; only that
// origin counts as local for the permissions.
inline constexpr std::string_view kLocalScheme = "app";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "app://localhost";

// The page-side bridge, defined in the top frame of every page before the
// page's own scripts run (sub-frames get none):
//
//   window.__ORV_IPC__.invoke(command, args) -> Promise
//       args: a JSON-serialisable value, normally an object of named
//       arguments ({} when omitted). Resolves with the command's JSON reply;
//       rejects with the command's error text (a JS string).
//   window.__ORV_IPC__.listen(event, callback) -> Promise<unlisten function>
//       Subscribes `callback` to `event` for this page; the callback gets
//       {event, payload, id}: the event name, its payload as parsed JSON and
//       the listener id. The promise rejects when the page may not listen.
//       The callback may return a promise (or thenable) that settles once
//       the page has done with the event: until then its payload counts
//       against the page's event budget (App::watch_event_backlog).
//       Several events may come in one delivery (one task of the page).
//       The promise rejects with "this page cannot receive events" when
//       the web process's extension (the folder "web-extension" beside the
//       program) did not start in it.
//   window.__ORV_IPC__.unlisten(event, id) -> Promise
//
// Subscriptions end with the page: a new document starts with none.
// Events travel as their JSON text in memory the window shares with the
// page's web process; the extension parses each payload there and hands the
// batch to the bridge, which page scripts cannot call.
inline constexpr std::string_view kBridgeGlobal = "__ORV_IPC__";

// How much queued or delivered but unconsumed event payload one page may
// hold before its window counts as over budget (App::watch_event_backlog).
inline constexpr std::size_t kEventBudgetBytes = 2u << 20;

// A parsed URL, its parts as the WHATWG URL rules (and so the web view's own
// engine) read them: scheme lower case; for http, https, ws, wss, ftp and
// file the host is lower case, IDNA-encoded and an IPv4 address normalised,
// for other schemes it is kept as written; host is empty when the URL has
// none (about, data, blob, mailto, tel). path excludes query and fragment,
// has its dot segments resolved and keeps escapes as written; query and
// fragment are not looked at, so a stray "%" there is fine.
struct Url {
  std::string full;
  std::string scheme;
  std::string host;
  std::string path;
  std::optional<int> port;

  // Any thread. Fails for text that is not an absolute URL (or whose host
  // or port no standard parser accepts). A port that is the scheme's
  // default (80 for http, 443 for https...) is absent. full is the text as
  // given, less leading and trailing blanks.
  static std::optional<Url> parse(std::string_view text);

  // "scheme://host[:port]", or "null" for a URL without a host.
  std::string origin() const;
};

enum class PageLoadEvent { Started, Finished };
enum class NewWindowResponse { Allow, Deny };

// What the page asked for when it requested a new window (unused by the
// program, kept for the hook's signature).
struct WindowFeatures {
  std::optional<int> width;
  std::optional<int> height;
};

class App;

// Handle of one web view. Cheap to copy; becomes inert when the web view is
// destroyed (operations then fail or do nothing).
class Webview {
 public:
  Webview() = default;
  const std::string& label() const;         // the web view's label (== its window's label)
  const std::string& window_label() const;  // the label of the window holding it
  // Main thread: the current page address.
  std::string url() const;
  // Any thread: evaluate script in the current page; the result is ignored.
  Result<void> eval(std::string script) const;
  bool valid() const;

  struct Impl;
  explicit Webview(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct WindowSettings {
  std::string label;
  // A key of the embedded assets relative to the local origin ("index.html",
  // "console/index.html") or an absolute URL.
  std::string url;
  std::string title;
  int width = 800;   // inner size, logical pixels
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;  // centred in the primary monitor's work area

  // Main thread. true lets the navigation proceed. Asked for every
  // navigation of the page (frames included); an address that does not
  // parse is refused without asking. Absent: everything proceeds.
  std::function<bool(const Url&)> on_navigation;
  // Main thread. Asked when the page wants a new window (a link or form
  // with a new target, window.open). Absent: the framework's default
  // (refuse; nothing opens). Allow opens the address in a new, unrelated
  // window labelled "<label>-popup-<n>" with default settings (the opener
  // gets no handle on it).
  std::function<NewWindowResponse(const Url&, const WindowFeatures&)> on_new_window;
  // Main thread. Started when a page load begins, Finished when it is done.
  std::function<void(const Webview&, PageLoadEvent)> on_page_load;
};

// Handle of one native window. Cheap to copy.
class Window {
 public:
  Window() = default;
  const std::string& label() const;
  Webview webview() const;
  // Any thread.
  Result<void> set_focus() const;
  Result<void> eval(std::string script) const;
  // Main thread: the inner size in logical pixels and the title.
  std::pair<int, int> inner_size() const;
  std::string title() const;

  struct Impl;
  explicit Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Takes exactly one reply for one command call. Any thread; a second reply
// is ignored. Dropping it unanswered rejects the call ("command {} was
// dropped without a reply"). The value reaches the page as compact JSON
// with its members in order; invalid UTF-8 becomes U+FFFD.
class Responder {
 public:
  Responder() = default;
  void resolve(nlohmann::json value) const;
  // `value_json` is one JSON value written by the caller, sent unchanged:
  // for replies whose object members have a fixed order.
  void resolve_json(std::string value_json) const;
  void reject(std::string message) const;

  struct Impl;
  explicit Responder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// One command call from a page.
struct Invoke {
  std::string command;
  Webview webview;                          // the calling web view
  std::optional<std::string> window_label;  // always set here: every web view has a window
  std::string origin;                       // the calling page's origin, e.g. "app://localhost"
  // The named arguments: objects are maps ordered by key, a repeated key
  // keeps its last value (nlohmann::json's std::map objects).
  nlohmann::json args;
  Responder responder;

  // The application the calling web view belongs to.
  App app() const;
};

// Main thread. Returns true when it took the call (and will answer it
// through the responder), false to leave it to the framework, which answers
// with its error for an unknown command.
using InvokeHandler = std::function<bool(Invoke&)>;

// The framework's error texts.
std::string unknown_command_error(std::string_view command);  // "command {} not found"
inline constexpr std::string_view kNoWindowError = "the calling web view belongs to no window";

// This loop delivers Ready, ExitRequested and Exit; the other kinds are
// never delivered (GTK has no such moments worth reporting here).
enum class RunEventKind {
  Ready,
  Resumed,
  MainEventsCleared,
  ExitRequested,
  Exit,  // always last; the process ends after the callback returns
  WindowEvent,
  WebviewEvent,
  MenuEvent,
};

struct RunEvent {
  RunEventKind kind;
  std::string label;  // window or web view label where it applies
};

using RunCallback = std::function<void(App&, const RunEvent&)>;
using SetupHook = std::function<Result<void>(App&)>;

// One embedded asset: brotli-compressed bytes served under `key` ("/index.html").
struct Asset {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

// One entry of the per-window permissions: pages of `window_label` whose
// origin is the local origin (when local_only) may call the commands named
// by `permissions` (permission identifiers, e.g. "core:default").
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  bool local_only = true;
  std::vector<std::string> permissions;
};

// A named permission and the commands it allows, or the other permissions
// it includes ("core:default" = the default core set).
struct PermissionDef {
  std::string identifier;
  std::vector<std::string> commands;
  std::vector<std::string> includes;
};

// The framework's own permission definitions: "core:default" includes one
// "core:<group>:default" per command group (app, event, image, menu, path,
// resources, tray, webview, window), each naming its full commands
// ("plugin:<group>|<command>"). Build adds them to Context::permission_defs;
// a definition of the context with the same identifier replaces one of these.
std::vector<PermissionDef> core_permission_defs();

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  nlohmann::json plugins;  // plug-in settings by plug-in name ("updater": {...})
  std::vector<Asset> assets;
  std::vector<Capability> capabilities;
  // Added to those of the framework (core_permission_defs) and of the
  // plug-ins (Plugin::permission_defs). A capability naming an identifier
  // that none defines fails the build.
  std::vector<PermissionDef> permission_defs;
  // PNG bytes of the default window icon (may be empty).
  std::vector<unsigned char> window_icon_png;
  // Test builds only: PEM file of a certificate the web views accept for
  // `test_trusted_host`. Empty in the shipped program.
  std::string test_trusted_cert_file;
  std::string test_trusted_host;
};

// A plug-in: reads its section of Context::plugins at build, may add a
// script to every frame, and answers its own commands ("plugin:<name>|<cmd>"),
// which the permission check guards like the core commands.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual Result<void> init(App& app, const nlohmann::json& config) = 0;
  // Runs at document start in every frame of every page, after the bridge
  // (which only top frames have).
  virtual std::string page_script() const { return {}; }
  // The plug-in's permission names and the commands they allow.
  virtual std::vector<PermissionDef> permission_defs() const { return {}; }
  // Main thread, only for calls of "plugin:<name()>|<command>" that the
  // permissions allow; `command` is the part after "|" (call.command holds
  // the whole name). Return false when it is not one of the plug-in's (the
  // call is then answered with a "not implemented" error).
  virtual bool handle(App& app, std::string_view command, Invoke& call) = 0;
};

class Builder {
 public:
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // One value per type; a second value of a type already managed is ignored.
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    manage_erased(std::type_index(typeid(T)), std::move(state));
    return *this;
  }
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  // Sets up the core plug-ins and each registered plug-in, prepares the
  // local origin and the native loop. No window is created. Fails when the
  // display cannot be opened, a plug-in rejects its settings, the
  // permissions name an unknown permission, or the test certificate cannot
  // be read.
  Result<App> build(Context context);

  struct Impl;

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<Impl> impl_;
};

// The running application. Cheap to copy; every copy is the same app.
class App {
 public:
  // Main thread. Runs the loop; the setup hook runs once when it is ready,
  // then Ready is delivered. When the last window is gone, ExitRequested and
  // then Exit are delivered and the process ends with code 0. A setup hook
  // that fails ends start-up with "Failed to setup app: {}" on stderr and
  // exit code 1.
  [[noreturn]] void run(RunCallback on_event);

  // Any thread. Managed state by type; null when none was registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }
  template <class T>
  void manage(std::shared_ptr<T> state) const {
    manage_erased(std::type_index(typeid(T)), std::move(state));
  }

  // Main thread. Fails for a label already in use.
  Result<Window> create_window(WindowSettings settings);
  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  // Any thread. Queues `event` with `payload` for every web view of windows
  // labelled `label` that listens to it; delivery is posted to the main
  // thread and never waits for the page.
  Result<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const;
  // Same, with the payload already serialised as JSON text (fails when it is
  // not one JSON value).
  Result<void> emit_to_raw(std::string_view label, std::string_view event, std::string payload_json) const;
  // Same, for payload text that the caller's own writer built as one JSON
  // value: it goes to the page as it is, unchecked. Text that is not one
  // JSON value is left out of its batch there.
  Result<void> emit_to_prebuilt(std::string_view label, std::string_view event, std::string payload_json) const;

  // Back pressure. Each web view keeps a budget (kEventBudgetBytes, a few
  // MiB) of event payload that was queued or delivered to its page but not
  // yet consumed. A delivered batch is consumed once every listener's
  // return value for every event of the batch has settled (a listener may
  // return a promise; any other value, or a throw, counts at once). When
  // the page goes away (a new document, a crash, the window closed) its
  // outstanding batches are dropped: nothing waits on a page that is gone.
  //
  // Any thread. `watcher` hears whenever the web view labelled `label` goes
  // over budget (true) or back within it (false), first with the state now
  // if such a view exists. It is called on any thread with the delivery's
  // lock held: it may flip a flag or a gate and must not call the framework.
  // One watcher per label; a second call replaces the first.
  void watch_event_backlog(std::string_view label, std::function<void(bool over)> watcher) const;

  // Any thread. Opens an address or a folder with the system's handler (GIO).
  Result<void> open_with_system(std::string_view url_or_path) const;
  // Any thread. Runs `fn` on the main thread.
  void post(std::function<void()> fn) const;
  // Any thread. Replaces the process with a new start of the program file
  // with the same arguments and the launch environment; no run event is
  // delivered.
  [[noreturn]] void restart() const;
  // Any thread. The environment for a program the app starts ("NAME=value"
  // entries): the process's own less what init_process added for the web
  // processes, that is the one the program was started with. The system's
  // handler (open_with_system) and a restart get it already.
  std::vector<std::string> launch_environment() const;
  // Any thread. Asks the loop to end (delivers ExitRequested, then Exit).
  void exit(int code = 0) const;

  // Path resolver. Any thread. Nothing is created.
  std::optional<std::filesystem::path> app_data_dir() const;  // user data dir (XDG) / identifier
  std::optional<std::filesystem::path> document_dir() const;  // absent when the user has none
  std::filesystem::path temp_dir() const;

  const std::string& product_name() const;
  const std::string& version() const;
  const std::string& identifier() const;
  const std::vector<std::string>& args() const;  // the process's arguments, program path first

  struct Impl;
  explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<void> state_erased(std::type_index type) const;
  void manage_erased(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<Impl> impl_;
};

// Must be called first in the program (before Builder, before any thread
// starts) with main's argv. Recognises "--automation" (lets WebKitWebDriver
// drive the web views; each session's first browsing context is a window
// labelled "automation-<n>"); without it automation is off. Sets the
// process environment's settings for the web processes (App::launch_environment
// leaves them out again).
void init_process(int argc, char** argv);

// The link-opening plug-in ("opener"): its page script, in every frame,
// cancels target="_blank" (and Ctrl/Shift) clicks on http, https, mailto and
// tel links and, in a top frame, turns them into its open-URL command, which
// the permissions then decide on.
std::unique_ptr<Plugin> make_opener_plugin();

}  // namespace fw
