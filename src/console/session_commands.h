// The page's traffic to a running session: typed bytes, the terminal size
// and the Disconnect button. Each looks the id up in the session table and
// queues one SessionCommand without ever waiting; the session's end reaches
// the page only through its event sink.
#pragma once

#include "console-core/session_types.h"
#include "src/console/command_surface.h"
#include "src/console/console_state.h"

namespace orv {

// true when queued; false when the channel is full or its receiver is gone
// (the command is then dropped). Never blocks.
bool send_session_command(const SessionSender& sender, SessionCommand command);

void console_send(CommandContext& ctx);        // id: u32, data: text
void console_resize(CommandContext& ctx);      // id: u32, cols: u32, rows: u32
void console_disconnect(CommandContext& ctx);  // id: u32

}  // namespace orv
