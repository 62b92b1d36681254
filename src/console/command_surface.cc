/*
 * Routes each command call by name through a table to its body and runs that body inline, on the
 * runtime, on the blocking pool or in a store's lane, as its entry says. Each body gets a
 * CommandContext that reads arguments, runs the window check and sends the reply. A replied_ flag
 * lets only the first reply through, and the destructor rejects a call whose body never answered.
 * Store lanes are built once and kept for the life of the process; a lane that is full refuses the
 * call with kStoreBusy.
 */
#include "src/console/command_surface.h"

#include <array>

#include <asio/post.hpp>

#include "console-core/json.h"
#include "console-core/known_hosts.h"
#include "platform/async_runtime.h"
#include "platform/clock.h"
#include "platform/lane.h"
#include "src/console/console_state.h"

namespace orv {

namespace {

// Every console command name is 12 to 25 bytes long; only names of the
// same length are compared.
const CommandEntry* match_command(std::span<const CommandEntry> table, std::string_view name) {
  if (name.size() < 12 || name.size() > 25) return nullptr;
  for (const auto& e : table)
    if (e.name.size() == name.size() && e.name == name) return &e;
  return nullptr;
}

void run_body(const HostHandle& host, CommandCall call, CommandBody body) {
  // Rejecting here lets enter() dereference window_label without checking it.
  if (!call.window_label) {
    call.reply.reject(std::string(kNoWindow));
    return;
  }
  CommandContext ctx(host, std::move(call));
  // The context is destroyed when the body returns, so an unanswered call gets its fallback
  // rejection here unless the body took the reply.
  body(ctx);
}

}  // namespace

bool console_invoke_handler(const HostHandle& host, CommandCall call) {
  return dispatch_command(command_table(), host, std::move(call));
}

bool dispatch_command(std::span<const CommandEntry> table, const HostHandle& host, CommandCall call) {
  const CommandEntry* entry = match_command(table, call.command);
  // An unknown name is left unanswered and reported as not handled.
  if (!entry) return false;
  if (entry->runs == Runs::store_lane) {
    // The reply leaves the call before posting, so post_to_store can still reject it when the lane
    // is full; the work moves it back into the call before the body runs.
    Reply reply = std::move(call.reply);
    post_to_store(entry->store, std::move(reply), [host, call = std::move(call), body = entry->body](Reply& r) mutable {
      call.reply = std::move(r);
      run_body(host, std::move(call), body);
    });
    return true;
  }
  auto run = [host, call = std::move(call), body = entry->body]() mutable { run_body(host, std::move(call), body); };
  switch (entry->runs) {
    case Runs::inline_call: run(); break;
    case Runs::task: asio::post(runtime(), std::move(run)); break;
    case Runs::blocking_task: asio::post(blocking_pool(), std::move(run)); break;
    // Never reached, because store_lane returns above; listing it makes the switch name every
    // enumerator.
    case Runs::store_lane: break;
  }
  return true;
}

Lane& store_lane(Store store) {
  // Never destroyed, as the runtime's pools are not: a command may be
  // waiting in a lane when the process ends. The pins' lane is the one the
  // SSH sessions pin new keys in.
  static const auto lanes = [] {
    // Slot i belongs to the Store enumerator with value i, so the array's size must match the
    // enum's count. known_hosts reuses the existing lane and the other stores get new ones.
    std::array<Lane*, 4> made{};
    for (std::size_t i = 0; i < made.size(); ++i)
      made[i] = static_cast<Store>(i) == Store::known_hosts ? &known_hosts_lane() : new Lane(kStoreLaneCapacity);
    return made;
  }();
  return *lanes[static_cast<std::size_t>(store)];
}

void post_to_store(Store store, Reply reply, std::function<void(Reply&)> work) {
  // Held outside the work too, so that a call the full lane drops unrun is
  // still answered.
  auto held = std::make_shared<Reply>(std::move(reply));
  // post returns false when the lane is full, and the work is then dropped unrun.
  if (!store_lane(store).post([held, work = std::move(work)] { work(*held); }))
    held->reject(std::string(kStoreBusy));
}

Result<void> require_console_window(std::string_view label, std::string_view origin) {
  if (label == "console" && origin == kProgramOrigin) return {};
  return Result<void>::fail(std::string(kNotAllowed));
}

std::string unix_time_text_at(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // The raw count is tested, not the floored seconds: 1.5 s after 1970 gives "1", and any time
  // before 1970 gives "".
  if (t.time_since_epoch().count() < 0) return "";
  return std::to_string(secs);
}

std::string unix_time_text() { return unix_time_text_at(system_now()); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return s;
}

CommandContext::CommandContext(HostHandle host, CommandCall call) : host_(std::move(host)), call_(std::move(call)) {}

CommandContext::~CommandContext() {
  // Every call gets exactly one reply; a body that forgot to answer must
  // not leave the page waiting forever.
  if (!replied_) reject("internal error: " + call_.command + " gave no reply");
}

const nlohmann::json* CommandContext::find(std::string_view key) {
  // Arguments that are not an object, and an object without the key, both get the same "missing
  // required key" rejection.
  if (call_.args.is_object()) {
    auto it = call_.args.find(std::string(key));
    if (it != call_.args.end()) return &*it;
  }
  std::string detail = "command " + call_.command + " missing required key " + std::string(key);
  fail_arg(key, detail);
  return nullptr;
}

void CommandContext::fail_arg(std::string_view key, std::string_view detail) {
  reject(invalid_args_text(key, call_.command, detail));
}

std::optional<std::uint32_t> CommandContext::u32(std::string_view key) {
  return record<std::uint32_t>(key, value_to_u32);
}

std::optional<std::uint16_t> CommandContext::u16(std::string_view key) {
  return record<std::uint16_t>(key, value_to_u16);
}

std::optional<std::string> CommandContext::text(std::string_view key) {
  return record<std::string>(key, value_to_string);
}

std::shared_ptr<Console> CommandContext::enter() {
  if (auto ok = require_console_window(*call_.window_label, call_.origin); !ok) {
    reject(ok.error());
    return nullptr;
  }
  auto console = host_->console();
  // When the Console is not ready the call is rejected and the null pointer is still returned, so
  // the body stops.
  if (!console) reject("console state is not ready");
  return console;
}

void CommandContext::resolve(nlohmann::json value) {
  // Only the first reply goes out; later resolve or reject calls do nothing.
  if (replied_) return;
  replied_ = true;
  call_.reply.resolve(std::move(value));
}

void CommandContext::resolve_text(std::string value_json) {
  if (replied_) return;
  replied_ = true;
  call_.reply.resolve_json(std::move(value_json));
}

Reply CommandContext::take_reply() {
  // Setting the flag keeps the destructor from rejecting a reply that now belongs to the caller.
  replied_ = true;
  return std::move(call_.reply);
}

void CommandContext::reject(std::string text) {
  if (replied_) return;
  replied_ = true;
  call_.reply.reject(std::move(text));
}

}  // namespace orv
