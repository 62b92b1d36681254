// The one handler of every command call: recognises the console commands,
// runs them inline or as tasks, reads their named arguments, and lets only
// the console window use them.
//
// Every body follows one skeleton: read its arguments in order (a failure
// replies the invalid-argument error), then `enter()` (the window check,
// then the Console state), then its work, then one reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "console-core/store_file.h"
#include "platform/result.h"
#include "src/console/host.h"

namespace orv {

struct Console;
class Lane;

inline constexpr std::string_view kNotAllowed = "not allowed from this window";
// The origin the program's own pages are served from. Any other page that
// the console window may show (another local server's, say) must not reach
// the sessions.
inline constexpr std::string_view kProgramOrigin = "app://localhost";
inline constexpr std::string_view kNoWindow = "the calling web view belongs to no window";

// Returns true when `call` is a console command (it is then answered through
// its reply, now or later), false when it is not (nothing was done).
bool console_invoke_handler(const HostHandle& host, CommandCall call);

// Passes only the window labelled "console" showing one of the program's
// own pages.
Result<void> require_console_window(std::string_view label, std::string_view origin);

// Whole seconds since 1970 as decimal text; "" before 1970.
std::string unix_time_text();
std::string unix_time_text_at(std::chrono::system_clock::time_point t);

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);

class CommandContext {
 public:
  CommandContext(HostHandle host, CommandCall call);
  ~CommandContext();
  CommandContext(const CommandContext&) = delete;
  CommandContext& operator=(const CommandContext&) = delete;

  const std::string& command() const { return call_.command; }
  const HostHandle& host() const { return host_; }
  const nlohmann::json& args() const { return call_.args; }

  // Argument readers. On failure each replies the invalid-argument error
  // and returns nullopt; the body then returns at once.
  std::optional<std::uint32_t> u32(std::string_view key);
  std::optional<std::uint16_t> u16(std::string_view key);
  std::optional<std::string> text(std::string_view key);
  // A record read by `reader`, whose error text becomes the detail.
  template <class T, class Reader>
  std::optional<T> record(std::string_view key, Reader&& reader) {
    const nlohmann::json* v = find(key);
    if (!v) return std::nullopt;
    Result<T> r = reader(*v);
    if (!r) {
      fail_arg(key, r.error());
      return std::nullopt;
    }
    return std::move(r).value();
  }

  // The window check, then the Console state. On failure replies and
  // returns null.
  std::shared_ptr<Console> enter();

  void resolve(nlohmann::json value);
  // A success value already written as JSON text, whose members keep the
  // order they were written in.
  void resolve_text(std::string value_json);
  void reject(std::string text);
  // For a body that replies later from another thread: the reply, which
  // this context then no longer answers.
  Reply take_reply();
  bool replied() const { return replied_; }

 private:
  const nlohmann::json* find(std::string_view key);
  void fail_arg(std::string_view key, std::string_view detail);

  HostHandle host_;
  CommandCall call_;
  bool replied_ = false;
};

using CommandBody = void (*)(CommandContext&);

// Where a command's body runs.
enum class Runs {
  // To completion inside the handler, on the calling thread (the window's).
  inline_call,
  // A task on the async runtime's workers.
  task,
  // A task that waits on the desktop or the disk: on the runtime's
  // blocking pool instead of its workers.
  blocking_task,
  // A body that may wait for its store (another copy's lock on the
  // store's file, which lasts up to the lock's wait; a log folder on a
  // mount that stops answering): in that store's lane.
  store_lane,
};

// The stores whose commands may wait on something outside the program.
// Each has a lane of its own (platform/lane.h): its commands run one at a
// time, in the order they came, as they would run inline, and a wait in
// one store's lane delays no command of another store, no session and
// not the window's thread.
enum class Store {
  profiles,          // profiles.json
  known_hosts,       // known_hosts.json
  credential_index,  // credential-index.json (and the secret store behind it)
  session_logs,      // the session-log folder and table
};

struct CommandEntry {
  std::string_view name;
  Runs runs;
  CommandBody body;
  Store store = Store::profiles;  // for Runs::store_lane
};

// Each store's lane holds at most kStoreLaneCapacity commands, waiting or
// running; a call beyond that is refused with kStoreBusy
// (console-core/store_file.h).

// Runs `work` with `reply` in the store's lane, after what is queued
// there; a full lane answers `reply` with kStoreBusy instead. For a body
// whose change takes effect at once and whose file write waits in the
// lane, and for the store commands themselves.
void post_to_store(Store store, Reply reply, std::function<void(Reply&)> work);

// The store's lane itself, for a step of some other work that must wait in
// the store's order: the index write of a connect that saves its secret.
Lane& store_lane(Store store);

// The console commands of this build (commands.cc).
std::span<const CommandEntry> command_table();

// console_invoke_handler over an explicit table.
bool dispatch_command(std::span<const CommandEntry> table, const HostHandle& host, CommandCall call);

}  // namespace orv
