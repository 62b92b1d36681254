// The known-host commands: list the pinned SSH host keys and remove one.
#pragma once

#include "src/console/command_surface.h"

namespace orv {

void console_known_hosts(CommandContext& ctx);
void console_known_host_remove(CommandContext& ctx);

}  // namespace orv
