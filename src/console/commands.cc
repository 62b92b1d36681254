#include "src/console/command_surface.h"

#include "src/console/connect.h"
#include "src/console/log_commands.h"
#include "src/console/session_commands.h"

namespace orv {

std::span<const CommandEntry> command_table() {
  // One row per command whose body is in this build; a name without a row
  // is not a command, and the framework answers it.
  static const CommandEntry table[] = {
      {"console_connect", true, console_connect, true},
      {"console_send", false, console_send},
      {"console_resize", false, console_resize},
      {"console_disconnect", false, console_disconnect},
      {"console_log_start", false, console_log_start},
      {"console_log_stop", false, console_log_stop},
      {"console_open_logs", false, console_open_logs},
  };
  return table;
}

}  // namespace orv
