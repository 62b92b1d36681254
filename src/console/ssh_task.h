// The task body of every SSH session: runs the session and, when it failed
// before its shell, reports the failure as a status and then as the closing
// reason with zero byte counts.
#pragma once

#include <asio/awaitable.hpp>

#include "console-core/ssh.h"

namespace orv {

asio::awaitable<void> ssh_session_task(SshSessionArgs args);

// Starts ssh_session_task on its own strand of the async runtime without
// keeping a handle. Should the task itself fail unexpectedly, the session is
// still closed through its sink, so the page never waits for a session that
// is gone.
void spawn_ssh_session(SshSessionArgs args);

}  // namespace orv
