/*
 * Turns the page's send, resize and disconnect commands into SessionCommands queued for one entry
 * of the console's session table. Each command reads its arguments, then enters the console, then
 * queues through queue_for under the table's lock, and returns at once when any step yields
 * nothing.
 */
#include "src/console/session_commands.h"

#include <mutex>

namespace orv {

namespace {

// Queues `command` for session `id` while holding the table's lock, so the
// sink cannot remove the entry in between. none: no such session.
std::optional<bool> queue_for(Console& console, std::uint32_t id, SessionCommand command) {
  std::lock_guard lock(console.sessions_mutex);
  auto it = console.sessions.find(id);
  if (it == console.sessions.end()) return std::nullopt;
  // The send never waits, so holding the table's lock across it cannot stall the sink for long.
  return send_session_command(it->second.tx, std::move(command));
}

}  // namespace

bool send_session_command(const SessionSender& sender, SessionCommand command) {
  return sender.send(std::move(command));
}

void console_send(CommandContext& ctx) {
  auto id = ctx.u32("id");
  if (!id) return;
  auto data = ctx.text("data");
  if (!data) return;
  auto console = ctx.enter();
  if (!console) return;
  // The text's characters are copied unchanged, one byte each, into the data command.
  auto queued = queue_for(*console, *id, CmdData{std::vector<std::uint8_t>(data->begin(), data->end())});
  // none: the id is not in the table; false: the queue refused the bytes.
  if (!queued)
    ctx.reject("Not connected.");
  else if (!*queued)
    ctx.reject("Connection closed.");
  else
    ctx.resolve(nullptr);
}

void console_resize(CommandContext& ctx) {
  auto id = ctx.u32("id");
  if (!id) return;
  auto cols = ctx.u32("cols");
  if (!cols) return;
  auto rows = ctx.u32("rows");
  if (!rows) return;
  auto console = ctx.enter();
  if (!console) return;
  (void)queue_for(*console, *id, CmdResize{*cols, *rows});
  // Resize and disconnect resolve whatever queue_for returned, so an unknown id or a full queue is
  // not reported to the page.
  ctx.resolve(nullptr);
}

void console_disconnect(CommandContext& ctx) {
  auto id = ctx.u32("id");
  if (!id) return;
  auto console = ctx.enter();
  if (!console) return;
  (void)queue_for(*console, *id, CmdClose{});
  ctx.resolve(nullptr);
}

}  // namespace orv
