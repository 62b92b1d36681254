// The framework's shared state behind App, Window and Webview handles.
// GTK/WebKit pointers in here are touched on the main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/event_ring.h"
#include "framework/framework.h"
#include "framework/ipc.h"
#include "framework/permissions.h"

namespace fw {

// A command's reply waiting in its web view for the JavaScript context
// WebKit reads replies in (framework/responder.cc).
struct WaitingReply {
  WebKitScriptMessageReply* reply;  // owned
  std::string json;
};

struct Webview::Impl {
  std::string label;
  std::weak_ptr<App::Impl> app;
  WebKitWebView* view = nullptr;  // main thread; null once destroyed
  std::atomic<bool> alive{true};
  std::string origin = "null";  // main thread: origin of the page now shown
  EventChannel events;
  // Main thread: the memory the page's batches travel in, and whether the
  // document now shown was given it.
  EventRing ring;
  bool ring_sent = false;
  // This web view's own key: a message that carries another view's key, or
  // none, is refused. Only the bridge in the top frame holds it, so posts
  // from a sub-frame (which has no bridge) are refused too.
  std::string ipc_key;
  // Main thread: replies to this page waiting for that context, oldest
  // first, and whether the page has been asked for a value in it.
  std::deque<WaitingReply> waiting_replies;
  bool asking_context = false;
};

struct Window::Impl {
  std::string label;
  GtkWindow* window = nullptr;  // main thread; null once destroyed
  std::atomic<bool> alive{true};
  std::shared_ptr<Webview::Impl> webview;
  WindowSettings settings;
};

struct App::Impl : std::enable_shared_from_this<App::Impl> {
  Context context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler invoke_handler;
  SetupHook setup;
  RunCallback on_event;
  Permissions permissions;
  std::string frame_script;  // each plug-in's script: every frame
  bool automation = false;
  WebKitWebContext* web_context = nullptr;
  GdkPixbuf* icon = nullptr;

  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Main thread: open windows in creation order.
  std::vector<std::shared_ptr<Window::Impl>> windows;
  // Any thread (under views_mutex): the web views events may go to.
  std::mutex views_mutex;
  std::vector<std::shared_ptr<Webview::Impl>> views;
  // Any thread (under backlog_mutex): who hears when a label's page goes
  // over or back under its event budget.
  std::mutex backlog_mutex;
  std::unordered_map<std::string, std::function<void(bool)>> backlog_watchers;

  // Main thread.
  bool running = false;
  bool exiting = false;
  int exit_code = 0;
  unsigned automation_windows = 0;
  unsigned popups = 0;

  App handle() { return App(shared_from_this()); }
  void deliver(RunEventKind kind, std::string label = {});
  void request_exit(int code);

  Result<std::shared_ptr<Window::Impl>> make_window(WindowSettings settings);
  void emit(const std::string* label, std::string_view event, std::string payload_json);
  void flush_events(const std::shared_ptr<Webview::Impl>& view);
  void send_batch(const std::shared_ptr<Webview::Impl>& view, EventChannel::Batch batch);
  // The pressure callback for the event channel of a web view labelled `label`.
  EventChannel::Pressure backlog_reporter(const std::string& label);
  void dispatch(const std::shared_ptr<Webview::Impl>& view, IpcMessage msg, Responder responder);
  bool core_command(Invoke& call);
};

// Queues `fn` on the main loop; callable from any thread. Work is always
// queued, never run in place, so everything posted at one priority runs in
// posting order. Event delivery goes at kEventPriority, below replies and
// everything else at the default, so that no amount of queued events holds
// a command's reply back.
void post_main(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);
inline constexpr int kEventPriority = G_PRIORITY_DEFAULT_IDLE;

// The GTK side of build: web context, local origin, automation.
Result<void> setup_web_context(App::Impl& app);
void enable_automation(App::Impl& app, WebKitWebContext* ctx);

// Signal and callback data that refers to the app without keeping it alive.
inline gpointer box_app(App::Impl& app) { return new std::weak_ptr<App::Impl>(app.weak_from_this()); }
inline std::shared_ptr<App::Impl> app_of(gpointer d) { return static_cast<std::weak_ptr<App::Impl>*>(d)->lock(); }
inline void unbox_app(gpointer d) { delete static_cast<std::weak_ptr<App::Impl>*>(d); }
inline void unbox_app_closure(gpointer d, GClosure*) { unbox_app(d); }

// A responder answering one script message of `view`'s page; it holds its
// own reference to the reply.
Responder make_responder(WebKitScriptMessageReply* reply, std::weak_ptr<Webview::Impl> view, std::string command);
// The JavaScript context WebKit has just handed a value in (main thread).
void note_script_context(JSCContext* context);
// The web view is gone: its waiting replies are let go (main thread).
void let_go_of_replies(Webview::Impl& view);

std::vector<std::string>& process_args();
bool& process_automation();

}  // namespace fw
