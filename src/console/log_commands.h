// Session logs: a plain-text file per session id in the session-log folder,
// registered in the session-log table so that the event sink appends the
// session's cleaned output to it and closes it when the session ends.
#pragma once

#include "src/console/command_surface.h"

namespace orv {

void console_log_start(CommandContext& ctx);  // id: u32, label: text -> the file's path
void console_log_stop(CommandContext& ctx);   // id: u32 -> the closed log's path or null
void console_open_logs(CommandContext& ctx);  // -> null

}  // namespace orv
