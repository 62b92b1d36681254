#include "framework/ipc.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace fw {

Result<IpcMessage> parse_ipc_message(std::string_view text, std::string_view key) {
  // Objects are std::map based: keys come out ordered, and a key the text
  // repeats keeps its last value.
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return Result<IpcMessage>::fail("malformed IPC message");
  auto k = msg.find("k");
  if (k == msg.end() || !k->is_string() || k->get_ref<const std::string&>() != key)
    return Result<IpcMessage>::fail("IPC message without the page's key");
  auto c = msg.find("c");
  if (c == msg.end() || !c->is_string()) return Result<IpcMessage>::fail("IPC message without a command");
  IpcMessage out;
  out.command = c->get<std::string>();
  auto a = msg.find("a");
  out.args = a == msg.end() ? nlohmann::json::object() : std::move(*a);
  return out;
}

namespace {
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
}  // namespace

std::string reply_json(const nlohmann::json& value) { return reply_json_text(dump(value)); }

std::string reply_json_text(std::string_view value_json) {
  std::string out = "{\"ok\":true,\"v\":";
  out.append(value_json).append("}");
  return out;
}

std::string reject_json(std::string_view message) {
  return "{\"ok\":false,\"e\":" + dump(nlohmann::json(std::string(message))) + "}";
}

std::string new_ipc_key() {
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
  // Runs before the page's scripts; the key and the message handler are
  // captured here so page code cannot read or swap them later.
  static constexpr std::string_view kBody = R"JS(
  if (window.__ORV_IPC__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orv_ipc;
  if (!mh) return;
  var post = mh.postMessage.bind(mh);
  var listeners = new Map();
  var nextId = 1;
  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify({ k: key, c: String(cmd), a: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then(function (reply) {
      var r = JSON.parse(reply);
      if (r.ok === true) return r.v;
      throw typeof r.e === "string" ? r.e : "invalid reply";
    });
  }
  function unlisten(event, id) {
    listeners.delete(id);
    return invoke("plugin:event|unlisten", { event: String(event), eventId: id });
  }
  function listen(event, cb) {
    var id = nextId++;
    var name = String(event);
    listeners.set(id, { event: name, cb: cb });
    return invoke("plugin:event|listen", { event: name, handler: id }).then(
      function () { return function () { return unlisten(name, id); }; },
      function (e) { listeners.delete(id); throw e; });
  }
  // A batch is consumed when every listener's return value for every event
  // in it has settled; a listener that throws, or returns anything but a
  // thenable, is done at once. The native side holds back the sender while
  // too much is unconsumed, so the report must come even when a listener
  // fails.
  function consumed(batchId) {
    post(JSON.stringify({ k: key, c: "__consumed", a: { batch: batchId } })).catch(function () {});
  }
  function deliver(batchId, batch) {
    var pending = [];
    for (var i = 0; i < batch.length; i++) {
      var event = batch[i][0], payload = batch[i][1];
      listeners.forEach(function (l, id) {
        if (l.event !== event) return;
        try {
          var r = l.cb({ event: event, payload: payload, id: id });
          if (r !== null && (typeof r === "object" || typeof r === "function") && typeof r.then === "function")
            pending.push(r);
        } catch (e) { console.error(e); }
      });
    }
    if (pending.length === 0) { consumed(batchId); return; }
    Promise.allSettled(pending.map(function (p) { return Promise.resolve(p); }))
      .then(function () { consumed(batchId); });
  }
  Object.defineProperty(window, "__ORV_IPC__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, __deliver: deliver }),
  });
)JS";
  std::string out = "(function () {\n  \"use strict\";\n  var key = ";
  out += dump(nlohmann::json(std::string(key)));
  out += ";";
  out += kBody;
  out += "})();\n";
  return out;
}

std::string delivery_script(std::uint64_t id, const std::vector<QueuedEvent>& batch) {
  std::string out;
  write_delivery_script(out, id, batch);
  return out;
}

void write_delivery_script(std::string& out, std::uint64_t id, const std::vector<QueuedEvent>& batch) {
  std::size_t size = 96;
  for (const auto& [event, payload] : batch) size += event.size() + payload.size() + 8;
  out.clear();
  out.reserve(size);
  out += "window.__ORV_IPC__&&window.__ORV_IPC__.__deliver(";
  out += std::to_string(id);
  out += ",[";
  bool first = true;
  for (const auto& [event, payload] : batch) {
    if (!first) out += ',';
    first = false;
    out += '[';
    out += dump(nlohmann::json(event));
    out += ',';
    out += payload;
    out += ']';
  }
  out += "]);void 0";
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
  if (it->second.empty()) listeners_.erase(it);
}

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
  if (listeners_.find(event) == listeners_.end()) return Push::Dropped;
  queued_bytes_ += payload_json.size();
  queue_.emplace_back(std::string(event), std::move(payload_json));
  update_pressure();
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
  outstanding_.emplace(batch.id, bytes);
  queued_bytes_ -= bytes;
  outstanding_bytes_ += bytes;
  batch.more = flush_pending_ = !queue_.empty() && evaluating_.size() < kMaxEvaluating;
  return batch;
}

bool EventChannel::evaluated(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = std::find(evaluating_.begin(), evaluating_.end(), id);
  if (it == evaluating_.end()) return false;
  evaluating_.erase(it);
  if (queue_.empty() || flush_pending_) return false;
  flush_pending_ = true;
  return true;
}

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
  if (pressure_) pressure_(over_);
}

void EventChannel::update_pressure() {
  const bool over = queued_bytes_ + outstanding_bytes_ > budget_;
  if (over == over_) return;
  over_ = over;
  if (pressure_) pressure_(over);
}

}  // namespace fw
