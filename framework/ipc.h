// The parts of the IPC bridge that need no web view: the page's message,
// the reply it gets, the bridge script, and the per-page event channel that
// batches events for one script evaluation.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/framework.h"

namespace fw {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kIpcHandlerName = "orv_ipc";

struct IpcMessage {
  std::string command;
  nlohmann::json args;  // {} when the page gave none
};

// The page posts {"k": key, "c": command, "a": args} as JSON text. Fails
// for text that is not such an object or carries another key.
Result<IpcMessage> parse_ipc_message(std::string_view text, std::string_view key);

// The JSON text of the reply object the bridge turns into the promise's
// outcome: {"ok":true,"v":value} or {"ok":false,"e":message}. Invalid UTF-8
// in strings is replaced by U+FFFD.
std::string reply_json(const nlohmann::json& value);
// The same with a value already written as JSON text (members in the order
// the writer chose).
std::string reply_json_text(std::string_view value_json);
std::string reject_json(std::string_view message);

// The bridge's page script for one process key. Plug-in scripts follow it.
std::string bridge_script(std::string_view key);

// A random key, 32 hex digits, unguessable by pages that do not have it.
std::string new_ipc_key();

using QueuedEvent = std::pair<std::string, std::string>;  // event name, payload JSON text

// One script that hands a batch to the page's listeners, in order.
std::string delivery_script(const std::vector<QueuedEvent>& batch);

// The events one page listens to and those queued for it. Any thread.
class EventChannel {
 public:
  void listen(const std::string& event, long long id);
  void unlisten(const std::string& event, long long id);
  // A new document: no listener, nothing queued.
  void reset();
  bool listens(std::string_view event) const;

  enum class Push { Dropped, Queued, QueuedFirst };
  // Queues the event when the page listens to it. QueuedFirst: the queue
  // was idle, so the caller must post exactly one flush.
  Push push(std::string_view event, std::string payload_json);
  // The flush: everything queued so far, in order. A push after it
  // reports QueuedFirst again.
  std::vector<QueuedEvent> take();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<long long>, std::less<>> listeners_;
  std::vector<QueuedEvent> queue_;
  bool flush_pending_ = false;
};

}  // namespace fw
