#include "src/console/command_surface.h"

#include "src/console/activity_commands.h"
#include "src/console/connect.h"
#include "src/console/credential_commands.h"
#include "src/console/known_host_commands.h"
#include "src/console/log_commands.h"
#include "src/console/ports_command.h"
#include "src/console/profile_commands.h"
#include "src/console/session_commands.h"

namespace orv {

std::span<const CommandEntry> command_table() {
  // One row per command whose body is in this build; a name without a row
  // is not a command, and the framework answers it.
  static const CommandEntry table[] = {
      {"console_connect", Runs::blocking_task, console_connect},
      {"console_send", Runs::inline_call, console_send},
      {"console_resize", Runs::inline_call, console_resize},
      {"console_disconnect", Runs::inline_call, console_disconnect},
      {"console_log_start", Runs::store_lane, console_log_start, Store::session_logs},
      {"console_log_stop", Runs::store_lane, console_log_stop, Store::session_logs},
      {"console_open_logs", Runs::inline_call, console_open_logs},
      {"console_profiles", Runs::inline_call, console_profiles},
      {"console_profile_save", Runs::store_lane, console_profile_save, Store::profiles},
      {"console_profile_delete", Runs::store_lane, console_profile_delete, Store::profiles},
      {"console_known_hosts", Runs::inline_call, console_known_hosts},
      // Removes the pin at once; only its file write waits in the lane.
      {"console_known_host_remove", Runs::inline_call, console_known_host_remove},
      {"console_has_secret", Runs::task, console_has_secret},
      {"console_forget_all", Runs::store_lane, console_forget_all, Store::credential_index},
      {"console_audit", Runs::inline_call, console_audit},
      {"console_open_url", Runs::inline_call, console_open_url},
      {"console_ports", Runs::task, console_ports},
  };
  return table;
}

}  // namespace orv
