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
      {"console_connect", true, console_connect, true},
      {"console_send", false, console_send},
      {"console_resize", false, console_resize},
      {"console_disconnect", false, console_disconnect},
      {"console_log_start", false, console_log_start},
      {"console_log_stop", false, console_log_stop},
      {"console_open_logs", false, console_open_logs},
      {"console_profiles", false, console_profiles},
      {"console_profile_save", false, console_profile_save},
      {"console_profile_delete", false, console_profile_delete},
      {"console_known_hosts", false, console_known_hosts},
      {"console_known_host_remove", false, console_known_host_remove},
      {"console_has_secret", false, console_has_secret},
      {"console_forget_all", false, console_forget_all},
      {"console_audit", false, console_audit},
      {"console_open_url", false, console_open_url},
      {"console_ports", true, console_ports},
  };
  return table;
}

}  // namespace orv
