/*
 * Builds both ends of the page bridge and a page's event queue. parse_ipc_message checks a page's
 * message against its key and splits out command and arguments, while reply_json, reply_json_text
 * and reject_json write the replies that the bridge's invoke parses. new_ipc_key and bridge_script
 * make the key and the script that embeds it. EventChannel keeps a page's listened event names,
 * its queue, the batches being evaluated and those delivered but not yet consumed, all under one
 * mutex, and reports when the byte budget is crossed. Each event moves through push, then take,
 * then evaluated, then consumed.
 */
#include "framework/ipc.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "framework/event_wire.h"

namespace fw {

Result<IpcMessage> parse_ipc_message(std::string_view text, std::string_view key) {
  // Objects are std::map based: keys come out ordered, and a key the text
  // repeats keeps its last value.
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  // Text that does not parse, or is not an object, fails before the key is looked at.
  if (msg.is_discarded() || !msg.is_object()) return Result<IpcMessage>::fail("malformed IPC message");
  auto k = msg.find("k");
  // A missing key, a non-string key or a different key all fail the same way.
  if (k == msg.end() || !k->is_string() || k->get_ref<const std::string&>() != key)
    return Result<IpcMessage>::fail("IPC message without the page's key");
  auto c = msg.find("c");
  if (c == msg.end() || !c->is_string()) return Result<IpcMessage>::fail("IPC message without a command");
  IpcMessage out;
  out.command = c->get<std::string>();
  auto a = msg.find("a");
  // A missing "a" becomes {}, as the bridge sends for omitted arguments; a present one is kept as
  // it is, of any JSON type.
  out.args = a == msg.end() ? nlohmann::json::object() : std::move(*a);
  return out;
}

namespace {
// Writes compact output; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
}  // namespace

std::string reply_json(const nlohmann::json& value) { return reply_json_text(dump(value)); }

// value_json is appended unchecked, so it must already be one JSON value.
std::string reply_json_text(std::string_view value_json) {
  std::string out = "{\"ok\":true,\"v\":";
  out.append(value_json).append("}");
  return out;
}

std::string reject_json(std::string_view message) {
  // The message goes through the JSON writer so that quotes and control characters in it come out
  // escaped.
  return "{\"ok\":false,\"e\":" + dump(nlohmann::json(std::string(message))) + "}";
}

std::string new_ipc_key() {
  // Four 32-bit draws give 32 hex digits; %08x pads each draw, so 0x1a becomes 0000001a.
  std::random_device rd;
  std::string out;
  char buf[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    out += buf;
  }
  return out;
}

std::string bridge_script(std::string_view key) {
  // Runs before the page's scripts. Everything the bridge calls later is
  // taken here, and the key only ever goes into a text the bridge writes
  // itself: page code that replaces JSON.stringify, a prototype's method or
  // a global afterwards never sees the key or the message that carries it.
  static constexpr std::string_view kBody = R"JS(
  // The web process's extension put this here for the bridge alone: it
  // hands the page's event batches to the function given to it.
  var attach = window[attachName];
  try { delete window[attachName]; } catch (e) {}
  if (window.__ORV_IPC__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orv_ipc;
  if (!mh) return;
  var apply = Reflect.apply, stringify = JSON.stringify, parse = JSON.parse, toText = String;
  var post = apply(Function.prototype.bind, mh.postMessage, [mh]);
  var then = Promise.prototype.then, reject = Promise.reject.bind(Promise);
  var settleAll = Promise.allSettled.bind(Promise), logError = console.error.bind(console);
  var create = Object.create, defineProperty = Object.defineProperty, freeze = Object.freeze;
  // The key's JSON text followed by the command member, ready to prefix.
  var head = '{"k":' + stringify(key) + ',"c":';
  key = undefined;
  // Keyed by id; no prototype, so nothing the page adds to Object.prototype
  // is met while walking it.
  var listeners = create(null);
  var nextId = 1;
  function send(cmdText, argsText) {
    return post(head + cmdText + (argsText === undefined ? "" : ',"a":' + argsText) + "}");
  }
  function invoke(cmd, args) {
    var cmdText, argsText;
    try {
      cmdText = stringify(toText(cmd));
      argsText = args === undefined ? "{}" : stringify(args);
    } catch (e) {
      return reject(toText(e));
    }
    return apply(then, send(cmdText, argsText), [function (reply) {
      var r = parse(reply);
      if (r.ok === true) return r.v;
      throw typeof r.e === "string" ? r.e : "invalid reply";
    }]);
  }
  function unlisten(event, id) {
    delete listeners[id];
    return invoke("plugin:event|unlisten", { event: toText(event), eventId: id });
  }
  function listen(event, cb) {
    if (!receives) return reject("this page cannot receive events");
    var id = nextId++;
    var name = toText(event);
    listeners[id] = { event: name, cb: cb };
    return apply(then, invoke("plugin:event|listen", { event: name, handler: id }), [
      function () { return function () { return unlisten(name, id); }; },
      function (e) { delete listeners[id]; throw e; }]);
  }
  // A batch is consumed when every listener's return value for every event
  // in it has settled; a listener that throws, or returns anything but a
  // thenable, is done at once. The native side holds back the sender while
  // too much is unconsumed, so the report must come even when a listener
  // fails.
  function consumed(batchId) {
    if (typeof batchId !== "number") return;
    apply(then, send('"__consumed"', '{"batch":' + stringify(batchId) + "}"), [undefined, function () {}]);
  }
  // A batch comes as [name, payload, name, payload...], payloads parsed.
  function deliver(batchId, batch) {
    var pending = [], count = 0;
    for (var i = 0; i + 1 < batch.length; i += 2) {
      var event = batch[i], payload = batch[i + 1];
      for (var id in listeners) {
        var l = listeners[id];
        if (l.event !== event) continue;
        try {
          var r = l.cb({ event: event, payload: payload, id: +id });
          if (r !== null && (typeof r === "object" || typeof r === "function") && typeof r.then === "function")
            defineProperty(pending, count++, { value: r, enumerable: true, configurable: true, writable: true });
        } catch (e) { logError(e); }
      }
    }
    if (count === 0) { consumed(batchId); return; }
    apply(then, settleAll(pending), [function () { consumed(batchId); }]);
  }
  var receives = typeof attach === "function" && attach(deliver) === true;
  attach = undefined;
  defineProperty(window, "__ORV_IPC__", {
    value: freeze({ invoke: invoke, listen: listen, unlisten: unlisten }),
  });
)JS";
  // key and attachName are written as JSON string literals, so the body reads them as plain string
  // variables.
  std::string out = "(function () {\n  \"use strict\";\n  var key = ";
  out += dump(nlohmann::json(std::string(key)));
  out += ";\n  var attachName = ";
  out += dump(nlohmann::json(std::string(wire::kAttachGlobal)));
  out += ";";
  out += kBody;
  out += "})();\n";
  return out;
}

void EventChannel::listen(const std::string& event, long long id) {
  std::lock_guard lock(mutex_);
  auto& ids = listeners_[event];
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void EventChannel::unlisten(const std::string& event, long long id) {
  std::lock_guard lock(mutex_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  std::erase(it->second, id);
  // Dropping the empty entry lets listens and push treat the event as unheard again.
  if (it->second.empty()) listeners_.erase(it);
}

// Clears all the page held, so backlog drops to zero, and a watcher that saw over hears false.
void EventChannel::reset() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
  queue_.clear();
  queued_bytes_ = 0;
  evaluating_.clear();
  outstanding_.clear();
  outstanding_bytes_ = 0;
  update_pressure();
}

bool EventChannel::listens(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return listeners_.find(event) != listeners_.end();
}

EventChannel::Push EventChannel::push(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  // An event that nobody listens to is neither queued nor counted.
  if (listeners_.find(event) == listeners_.end()) return Push::Dropped;
  queued_bytes_ += payload_json.size();
  queue_.emplace_back(std::string(event), std::move(payload_json));
  update_pressure();
  // Only the push that must schedule a flush gets QueuedFirst. While a flush is pending, or
  // kMaxEvaluating batches are still being evaluated, later pushes just join the queue.
  if (flush_pending_ || evaluating_.size() >= kMaxEvaluating) return Push::Queued;
  flush_pending_ = true;
  return Push::QueuedFirst;
}

EventChannel::Batch EventChannel::take() {
  std::lock_guard lock(mutex_);
  flush_pending_ = false;
  Batch batch;
  if (queue_.empty()) return batch;
  std::size_t n = 0, bytes = 0;
  while (n < queue_.size() && (n == 0 || bytes + queue_[n].second.size() <= kBatchBytes)) bytes += queue_[n++].second.size();
  if (n == queue_.size()) {
    batch.events = std::exchange(queue_, {});
  } else {
    batch.events.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
  }
  batch.id = next_batch_++;
  evaluating_.push_back(batch.id);
  // The batch's bytes move from the queued count to the outstanding one, so the backlog stays the
  // same until consumed.
  outstanding_.emplace(batch.id, bytes);
  queued_bytes_ -= bytes;
  outstanding_bytes_ += bytes;
  // more asks the caller to flush again at once; otherwise the next flush waits for evaluated or a
  // push.
  batch.more = flush_pending_ = !queue_.empty() && evaluating_.size() < kMaxEvaluating;
  return batch;
}

// Returns true only when the caller must schedule the next flush: the id was being evaluated,
// events are queued and no flush is pending yet.
bool EventChannel::evaluated(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find(evaluating_.begin(), evaluating_.end(), id);
  if (it == evaluating_.end()) return false;
  evaluating_.erase(it);
  if (queue_.empty() || flush_pending_) return false;
  flush_pending_ = true;
  return true;
}

// An unknown or repeated id is ignored, so a report that comes after reset changes nothing.
void EventChannel::consumed(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = outstanding_.find(id);
  if (it == outstanding_.end()) return;
  outstanding_bytes_ -= it->second;
  outstanding_.erase(it);
  update_pressure();
}

std::size_t EventChannel::backlog() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_ + outstanding_bytes_;
}

bool EventChannel::over_budget() const {
  std::lock_guard lock(mutex_);
  return over_;
}

void EventChannel::on_pressure(Pressure fn) {
  std::lock_guard lock(mutex_);
  pressure_ = std::move(fn);
  // A new watcher hears the current state at once, with the lock held.
  if (pressure_) pressure_(over_);
}

// Runs with mutex_ held, and the watcher is called only on a change. With budget_ at 100, a
// backlog of 100 is within budget and 101 is over.
void EventChannel::update_pressure() {
  const bool over = queued_bytes_ + outstanding_bytes_ > budget_;
  if (over == over_) return;
  over_ = over;
  if (pressure_) pressure_(over);
}

}  // namespace fw
