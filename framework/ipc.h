// The parts of the IPC bridge that need no web view: the page's message,
// the reply it gets, the bridge script, and the per-page event channel that
// batches events for one delivery to the page.
#pragma once

#include <cstdint>
#include <functional>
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

// The bridge's page script for one web view's key, injected into its top
// frame only. Plug-in scripts follow it.
std::string bridge_script(std::string_view key);

// A random key, 32 hex digits, unguessable by pages that do not have it.
std::string new_ipc_key();

using QueuedEvent = std::pair<std::string, std::string>;  // event name, payload JSON text

// The page-side name of the message that reports a batch consumed
// ({"k": key, "c": kConsumedMessage, "a": {"batch": id}}). It is the
// framework's own, answered before any command dispatch.
inline constexpr std::string_view kConsumedMessage = "__consumed";

// The events one page listens to, those queued for it and the batches it
// was handed but has not consumed yet. Any thread.
//
// At most kMaxEvaluating batches are being run by the page at a time: the
// next is taken only once the page has run an earlier one, so the
// page's queue of work holds at most that many batches ahead of a
// command's reply, and what arrives meanwhile joins a later batch. A batch
// holds at most kBatchBytes of payload (or one event, however large).
//
// The backlog is the payload bytes queued plus those of unconsumed batches.
// Whenever it crosses the budget (up: over; back to the budget or below:
// not over) the pressure callback hears of it, in order, with the channel's
// lock held: it may flip a flag or a gate, nothing that calls back here.
class EventChannel {
 public:
  using Pressure = std::function<void(bool over)>;
  static constexpr std::size_t kBatchBytes = 512u << 10;
  static constexpr std::size_t kMaxEvaluating = 4;
  explicit EventChannel(std::size_t budget = kEventBudgetBytes) : budget_(budget) {}

  void listen(const std::string& event, long long id);
  void unlisten(const std::string& event, long long id);
  // The page is gone or replaced by a new document: no listener, nothing
  // queued, and no batch outstanding (none of them can be consumed now).
  void reset();
  bool listens(std::string_view event) const;

  enum class Push { Dropped, Queued, QueuedFirst };
  // Queues the event when the page listens to it. QueuedFirst: nothing was
  // waiting for a flush, so the caller must post exactly one.
  Push push(std::string_view event, std::string payload_json);

  struct Batch {
    std::uint64_t id = 0;
    std::vector<QueuedEvent> events;
    bool more = false;  // more is queued and may go now: post one more flush
  };
  // The flush: the oldest queued events, in order, now outstanding until
  // consumed(id) and being evaluated until evaluated(id). An empty batch
  // (nothing queued) is neither.
  Batch take();
  // The page has run batch `id`. true: more is queued, and
  // the caller must post exactly one flush.
  bool evaluated(std::uint64_t id);
  // The page consumed batch `id`; an id that is not outstanding (a batch of
  // a document that has gone) changes nothing.
  void consumed(std::uint64_t id);

  std::size_t backlog() const;
  bool over_budget() const;
  // Sets the pressure callback and tells it the state now.
  void on_pressure(Pressure fn);

 private:
  void update_pressure();  // with mutex_ held

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<long long>, std::less<>> listeners_;
  std::vector<QueuedEvent> queue_;
  std::size_t queued_bytes_ = 0;
  bool flush_pending_ = false;
  std::vector<std::uint64_t> evaluating_;  // the batches the page is running
  std::uint64_t next_batch_ = 1;
  std::map<std::uint64_t, std::size_t> outstanding_;  // batch id -> payload bytes
  std::size_t outstanding_bytes_ = 0;
  bool over_ = false;
  Pressure pressure_;
};

}  // namespace fw
