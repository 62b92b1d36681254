// Replies to the page's command calls, and the JavaScript context each
// reply's value is built in.
//
// WebKit hands every value it passes to the program (a script message, a
// script's result) in one JavaScript context of its own, and reads a
// reply's value as if it belonged to that context. Once the context has
// gone unused for 10 s, WebKit drops it and makes a new one for the next
// value. A reply built in any other context, such as the one its message
// came in when the command took longer than that, is read under the wrong
// script engine: its memory is corrupted and the program crashed some
// replies later. A reply is therefore built in the context WebKit used
// last, while that is certain to be still the one it reads with; after a
// longer quiet, WebKit is first asked for a value (a script of no effect in
// the reply's page), whose context is its current one. Replies reach each
// page in the order they were made.
#include "framework/app_impl.h"

namespace fw {
namespace {

// Well inside WebKit's 10 s: the context it handed a value in at time t is
// still its own until at least t + 10 s.
constexpr gint64 kContextTrustedUs = 5 * G_USEC_PER_SEC;

struct ContextSeen {
  GWeakRef context;  // not a reference: WebKit alone decides how long it lives
  gint64 at = 0;
  ContextSeen() { g_weak_ref_init(&context, nullptr); }
};

// Main thread.
ContextSeen& context_seen() {
  static auto* seen = new ContextSeen;
  return *seen;
}

// WebKit's context for values now, with a reference for the caller, or
// null when it may have been replaced.
JSCContext* trusted_context() {
  auto& seen = context_seen();
  if (g_get_monotonic_time() - seen.at >= kContextTrustedUs) return nullptr;
  return static_cast<JSCContext*>(g_weak_ref_get(&seen.context));
}

void answer(WaitingReply& r, JSCContext* context) {
  // Sent as text and parsed by the page: WebKit's own conversion of a
  // reply object does not keep the members in order.
  // (JSON text holds no NUL: dump escapes every control character.)
  JSCValue* v = jsc_value_new_string(context, r.json.c_str());
  webkit_script_message_reply_return_value(r.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(std::exchange(r.reply, nullptr));
}

void ask_for_context(const std::shared_ptr<Webview::Impl>& v);

void on_context_value(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<Webview::Impl>> weak(static_cast<std::weak_ptr<Webview::Impl>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  auto v = weak->lock();
  if (v) v->asking_context = false;
  if (value) {
    JSCContext* context = jsc_value_get_context(value);
    note_script_context(context);
    if (v)
      while (!v->waiting_replies.empty()) {
        answer(v->waiting_replies.front(), context);
        v->waiting_replies.pop_front();
      }
    g_object_unref(value);
    return;
  }
  // The page could not run the script (it crashed, or is being replaced):
  // the oldest reply fails with WebKit's reason, and the page is asked
  // again for the others.
  if (v && !v->waiting_replies.empty()) {
    WaitingReply& r = v->waiting_replies.front();
    webkit_script_message_reply_return_error_message(r.reply, error ? error->message : "the page did not answer");
    webkit_script_message_reply_unref(r.reply);
    v->waiting_replies.pop_front();
  }
  if (error) g_error_free(error);
  if (v) ask_for_context(v);
}

void ask_for_context(const std::shared_ptr<Webview::Impl>& v) {
  if (v->asking_context || v->waiting_replies.empty()) return;
  if (!v->view) return let_go_of_replies(*v);
  v->asking_context = true;
  webkit_web_view_evaluate_javascript(v->view, "0", 1, nullptr, nullptr, nullptr, on_context_value,
                                      new std::weak_ptr<Webview::Impl>(v));
}

// Main thread. Replies to one page keep their order: one that waits for the
// context holds back those made after it.
void send_on_main(const std::weak_ptr<Webview::Impl>& weak, WaitingReply r) {
  auto v = weak.lock();
  if (!v || !v->view) {
    webkit_script_message_reply_unref(r.reply);
    return;
  }
  if (v->waiting_replies.empty()) {
    if (JSCContext* context = trusted_context()) {
      answer(r, context);
      g_object_unref(context);
      return;
    }
  }
  v->waiting_replies.push_back(std::move(r));
  ask_for_context(v);
}

}  // namespace

// Without a web view there is nobody to read a reply: WebKit answers a
// reply let go by itself.
void let_go_of_replies(Webview::Impl& view) {
  for (auto& r : view.waiting_replies) webkit_script_message_reply_unref(r.reply);
  view.waiting_replies.clear();
}

void note_script_context(JSCContext* context) {
  auto& seen = context_seen();
  g_weak_ref_set(&seen.context, context);
  seen.at = g_get_monotonic_time();
}

struct Responder::Impl {
  WebKitScriptMessageReply* reply = nullptr;
  std::weak_ptr<Webview::Impl> view;
  std::string command;
  std::atomic<bool> done{false};

  void send(std::string json) {
    if (done.exchange(true)) return;
    post_main([view = view, r = WaitingReply{std::exchange(reply, nullptr), std::move(json)}]() mutable {
      send_on_main(view, std::move(r));
    });
  }

  ~Impl() {
    if (!done) send(reject_json("command " + command + " was dropped without a reply"));
  }
};

void Responder::resolve(nlohmann::json value) const {
  if (impl_) impl_->send(reply_json(value));
}

void Responder::resolve_json(std::string value_json) const {
  if (impl_) impl_->send(reply_json_text(value_json));
}

void Responder::reject(std::string message) const {
  if (impl_) impl_->send(reject_json(message));
}

Responder make_responder(WebKitScriptMessageReply* reply, std::weak_ptr<Webview::Impl> view, std::string command) {
  auto impl = std::make_shared<Responder::Impl>();
  impl->reply = webkit_script_message_reply_ref(reply);
  impl->view = std::move(view);
  impl->command = std::move(command);
  return Responder(std::move(impl));
}

}  // namespace fw
