// The one place where console_connect hands a validated SSH session to the
// SSH back end. While a build has no back end, console_connect refuses SSH
// requests after their validation and inserts no session.
#pragma once

#include "console-core/ssh.h"

namespace orv {

bool ssh_backend_available();

// Starts the session's task on the async runtime without keeping a handle.
// Called only when ssh_backend_available().
void start_ssh_backend(SshSessionArgs args);

}  // namespace orv
