// The process-wide async runtime: a multi-threaded Asio pool for tasks
// (sessions, task commands, the update task) and a separate pool for
// blocking work. Both are created on first use and live until the process
// ends.
#pragma once

#include <asio/thread_pool.hpp>

namespace orv {

asio::thread_pool& runtime();
asio::thread_pool& blocking_pool();

}  // namespace orv
