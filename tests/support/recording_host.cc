/*
 * Records every event emitted to a window and every request to open something with the system, and
 * provides helpers that drive console commands and read their replies. Emitted events are kept in
 * order under a mutex with a condition variable, so each wait checks its predicate again every
 * time an event arrives. Payloads are parsed as JSON and filtered by their numeric "id".
 * start_call gives the command handler a Reply whose three callbacks fill a shared State, and
 * PendingCall keeps that State so a reply can arrive after start_call has returned.
 */
#include "tests/support/recording_host.h"

#include "console-core/base64.h"
#include "src/console/command_surface.h"

namespace orv::test {

// Points every store of the new Console at a file inside `dir`.
std::shared_ptr<Console> make_test_console(const std::filesystem::path& dir) {
  auto c = std::make_shared<Console>();
  c->logs = std::make_shared<SessionLogs>();
  c->known_hosts = open_known_hosts(dir / "known_hosts.json");
  c->credential_index_path = dir / "credential-index.json";
  c->profiles_path = dir / "profiles.json";
  auto audit = std::make_shared<AuditLog>();
  audit->path = dir / "audit.jsonl";
  c->audit = audit;
  c->logs_dir = dir / "logs";
  return c;
}

void RecordingHost::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) const {
  Emitted e{std::string(window_label), std::string(event), std::move(payload_json)};
  // on_emit runs before the event is recorded, so it cannot see `e` through emitted().
  if (on_emit) on_emit(e);
  std::lock_guard lock(mu_);
  emitted_.push_back(std::move(e));
  cv_.notify_all();
}

Result<void> RecordingHost::open_with_system(std::string_view url_or_path) const {
  std::lock_guard lock(mu_);
  opened.emplace_back(url_or_path);
  return open_result;
}

std::vector<Emitted> RecordingHost::emitted() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can iterate over it without holding the lock.
  return emitted_;
}

std::vector<nlohmann::json> payloads_of(const std::vector<Emitted>& all, std::uint32_t id) {
  std::vector<nlohmann::json> out;
  for (const auto& e : all) {
    // Parsing without exceptions turns bad JSON into a non-object that is skipped; a payload with
    // no "id" counts as id 0, so {"id":3,"type":"data"} matches only id 3.
    auto j = nlohmann::json::parse(e.payload, nullptr, false);
    if (j.is_object() && j.value("id", 0u) == id) out.push_back(std::move(j));
  }
  return out;
}

namespace {
// The caller holds mu_ or passes its own copy; the result joins the decoded "b64" of every "data"
// payload for the id in emission order.
std::string data_locked(const std::vector<Emitted>& all, std::uint32_t id) {
  std::string out;
  for (const auto& j : payloads_of(all, id))
    if (j["type"] == "data") out += base64_decode(j["b64"].get<std::string>());
  return out;
}
}  // namespace

std::vector<nlohmann::json> RecordingHost::payloads(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  return payloads_of(emitted_, id);
}

bool RecordingHost::wait_for(const std::function<bool(const std::vector<Emitted>&)>& pred,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // pred is run with mu_ held after each notification; the result is false when the limit passes
  // first.
  return cv_.wait_for(lock, limit, [&] { return pred(emitted_); });
}

std::optional<nlohmann::json> RecordingHost::wait_closed(std::uint32_t id, std::chrono::milliseconds limit) const {
  std::optional<nlohmann::json> closed;
  wait_for(
      [&](const std::vector<Emitted>& all) {
        for (auto& j : payloads_of(all, id))
          if (j["type"] == "closed") {
            // Keeps the first "closed" payload for the id; on timeout `closed` stays empty.
            closed = j;
            return true;
          }
        return false;
      },
      limit);
  return closed;
}

std::string RecordingHost::data_of(std::uint32_t id) const {
  std::lock_guard lock(mu_);
  return data_locked(emitted_, id);
}

bool RecordingHost::wait_for_data(std::uint32_t id, std::string_view needle, std::chrono::milliseconds limit) const {
  // The whole stream is decoded on each check, so a needle split across two data events is still
  // found.
  return wait_for([&](const std::vector<Emitted>& all) { return data_locked(all, id).find(needle) != std::string::npos; },
                  limit);
}

// Shared through shared_ptr by the PendingCall and the reply callbacks, so it lives as long as
// either of them.
struct PendingCall::State {
  std::mutex mu;
  std::condition_variable cv;
  CallOutcome out;
};

CallOutcome PendingCall::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // When the handler did not take the command, this returns at once with replied false; otherwise
  // it waits up to `limit` for any of the three callbacks.
  if (state_->out.handled) state_->cv.wait_for(lock, limit, [&] { return state_->out.replied; });
  return state_->out;
}

bool PendingCall::replied() const {
  std::lock_guard lock(state_->mu);
  return state_->out.replied;
}

PendingCall start_call(const HostHandle& host, std::string command, nlohmann::json args,
                       std::optional<std::string> window, std::string origin) {
  auto w = std::make_shared<PendingCall::State>();
  // The first callback stores a value, the second stores an error and leaves ok false, and the
  // third parses raw JSON text into value and also keeps the text in raw.
  Reply reply{[w](nlohmann::json v) {
                std::lock_guard lock(w->mu);
                w->out.replied = true;
                w->out.ok = true;
                w->out.value = std::move(v);
                w->cv.notify_all();
              },
              [w](std::string e) {
                std::lock_guard lock(w->mu);
                w->out.replied = true;
                w->out.error = std::move(e);
                w->cv.notify_all();
              },
              [w](std::string j) {
                std::lock_guard lock(w->mu);
                w->out.replied = true;
                w->out.ok = true;
                w->out.value = nlohmann::json::parse(j);
                w->out.raw = std::move(j);
                w->cv.notify_all();
              }};
  {
    // Counted as handled until the handler says otherwise: an inline
    // command replies before it returns.
    std::lock_guard lock(w->mu);
    w->out.handled = true;
  }
  const bool handled = console_invoke_handler(host, CommandCall{std::move(command), std::move(window),
                                                                std::move(origin), std::move(args), std::move(reply)});
  if (!handled) {
    std::lock_guard lock(w->mu);
    // A command the handler did not take will never reply, so wait() must not block for it.
    w->out.handled = false;
  }
  PendingCall call;
  call.state_ = std::move(w);
  return call;
}

CallOutcome invoke(const HostHandle& host, std::string command, nlohmann::json args,
                   std::optional<std::string> window, std::string origin) {
  // Blocks until a reply arrives or wait's default limit passes.
  return start_call(host, std::move(command), std::move(args), std::move(window), std::move(origin)).wait();
}

std::string base64_decode(std::string_view text) {
  auto bytes = orv::base64_decode(text);
  // Returns a marker text instead of throwing, so bad input shows up in the test's output.
  if (!bytes) return "<bad base64>";
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace orv::test
