// Session logs: a plain-text file per session id in the session-log folder,
// registered in the session-log table so that the event sink appends the
// session's cleaned output to it and closes it when the session ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "src/console/command_surface.h"
#include "src/console/console_state.h"

namespace orv {

// Opens the log of a session labelled `label` started at `now` in the
// folder `dir` (which exists), for appending: created when missing, never
// truncated, so a log started again within the same second goes on in the
// same file. A name taken by anything the user's log must not go on in
// (another user's file, a link, a FIFO, a folder) is passed over for the
// next copy's name of that second (session_log_file_name). The file and
// its path.
Result<std::pair<LogFile, std::filesystem::path>> open_session_log(const std::filesystem::path& dir,
                                                                   std::string_view label,
                                                                   std::chrono::system_clock::time_point now);

void console_log_start(CommandContext& ctx);  // id: u32, label: text -> the file's path
void console_log_stop(CommandContext& ctx);   // id: u32 -> the closed log's path or null
void console_open_logs(CommandContext& ctx);  // -> null

}  // namespace orv
