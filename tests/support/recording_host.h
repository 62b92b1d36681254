// A ConsoleHost for command tests: a Console on a temporary folder, every
// emitted event recorded (with a hook that runs at emit time, to see what
// state the event went out in), and calls through console_invoke_handler
// with their replies awaited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/console/command_surface.h"
#include "src/console/console_state.h"
#include "src/console/host.h"
#include "tests/support/stores_files.h"

namespace orv::test {

// A Console whose stores all live under `dir`: audit.jsonl,
// credential-index.json, known_hosts.json, profiles.json and the
// session-log folder "logs".
std::shared_ptr<Console> make_test_console(const std::filesystem::path& dir);

struct Emitted {
  std::string label;
  std::string event;
  std::string payload;
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class RecordingHost final : public ConsoleHost {
 public:
  explicit RecordingHost(std::shared_ptr<Console> console) : console_(std::move(console)) {}

  std::shared_ptr<Console> console() const override { return console_; }
  void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) const override;
  Result<void> open_with_system(std::string_view url_or_path) const override;

  std::vector<Emitted> emitted() const;
  // Payloads of session `id`, in emit order.
  std::vector<nlohmann::json> payloads(std::uint32_t id) const;
  // `pred` runs under the host's lock: it must use its argument, not the host.
  bool wait_for(const std::function<bool(const std::vector<Emitted>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits for the "closed" payload of session `id`.
  std::optional<nlohmann::json> wait_closed(std::uint32_t id,
                                            std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Device output of session `id` so far: the "b64" of its "data" payloads, decoded and joined.
  std::string data_of(std::uint32_t id) const;
  bool wait_for_data(std::uint32_t id, std::string_view needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // Runs inside emit_to, before the event is recorded.
  std::function<void(const Emitted&)> on_emit;
  // What open_with_system answers, and what it was asked to open.
  Result<void> open_result;
  mutable std::vector<std::string> opened;

 private:
  std::shared_ptr<Console> console_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Emitted> emitted_;
};

// Payloads of session `id` among `all`, in emit order (for wait_for
// predicates, which run under the host's lock).
std::vector<nlohmann::json> payloads_of(const std::vector<Emitted>& all, std::uint32_t id);

struct CallOutcome {
  bool handled = false;  // console_invoke_handler returned true
  bool replied = false;
  bool ok = false;
  nlohmann::json value;
  std::string raw;  // the reply's JSON text when the command wrote it itself
  std::string error;
};

// A call made without waiting for its reply, as a page's script makes it.
class PendingCall {
 public:
  // The outcome once replied, or as it stands after `limit`.
  CallOutcome wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool replied() const;

 private:
  friend PendingCall start_call(const HostHandle&, std::string, nlohmann::json, std::optional<std::string>,
                                std::string);
  struct State;
  std::shared_ptr<State> state_;
};

// Calls console_invoke_handler and returns at once.
// The call comes from a page of `origin` (the program's own by default).
PendingCall start_call(const HostHandle& host, std::string command, nlohmann::json args,
                       std::optional<std::string> window = std::string("console"),
                       std::string origin = std::string(kProgramOrigin));

// start_call, then waits for the reply (task and store commands reply
// from other threads).
CallOutcome invoke(const HostHandle& host, std::string command, nlohmann::json args,
                   std::optional<std::string> window = std::string("console"),
                   std::string origin = std::string(kProgramOrigin));

std::string base64_decode(std::string_view text);

}  // namespace orv::test
