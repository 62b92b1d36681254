#include "src/console/ssh_task.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "platform/async_runtime.h"

namespace orv {

asio::awaitable<void> ssh_session_task(SshSessionArgs args) {
  EventSink sink = args.sink;
  std::optional<SshError> error = co_await run_ssh_session(std::move(args));
  if (error && sink) {
    (*sink)(ev::Status{ssh_error_text(*error)});
    (*sink)(ev::Closed{ssh_error_text(*error), 0, 0});
  }
}

void spawn_ssh_session(SshSessionArgs args) {
  EventSink sink = args.sink;
  // The session's libssh handle is used from one thread at a time: the
  // session runs on a strand of its own.
  asio::co_spawn(asio::make_strand(runtime().get_executor()), ssh_session_task(std::move(args)),
                 [sink](std::exception_ptr e) {
                   // The task reports every ending itself; this only fires if
                   // it could not run at all, and the page must still learn
                   // that the session is gone.
                   if (e && sink) (*sink)(ev::Closed{"Connection lost", 0, 0});
                 });
}

}  // namespace orv
