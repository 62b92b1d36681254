#include "src/console/ssh_backend.h"

namespace orv {

// The SSH back end is not part of this build yet: once spawn_ssh_session
// (src/console/ssh_task.h) is built, this returns true and
// start_ssh_backend calls it.
bool ssh_backend_available() { return false; }

void start_ssh_backend(SshSessionArgs args) {}

}  // namespace orv
