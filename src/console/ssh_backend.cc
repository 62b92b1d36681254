/*
 * Hands each SSH session to spawn_ssh_session, keeping nothing.
 */
#include "src/console/ssh_backend.h"

#include "src/console/ssh_task.h"

namespace orv {

void start_ssh_backend(SshSessionArgs args) { spawn_ssh_session(std::move(args)); }

}  // namespace orv
