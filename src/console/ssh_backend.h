// The one place where console_connect hands a validated SSH session to the
// SSH back end.
#pragma once

#include "console-core/ssh.h"

namespace orv {

// Starts the session's task on the async runtime without keeping a handle.
void start_ssh_backend(SshSessionArgs args);

}  // namespace orv
