// console_connect: takes a session id, validates the request for its kind,
// settles the SSH secret, registers the session and starts its back end.
// It never waits for the connection; everything after the start reaches the
// page as session events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/result.h"
#include "src/console/command_surface.h"
#include "src/console/connect_request.h"
#include "src/console/host.h"

namespace orv {

struct Console;


// The command body. It starts on the blocking pool; a connect that needs
// the secret store waits for its answer without holding a thread, one that
// saves its secret writes the index in the index's lane, and each replies
// once the session is started or the connect failed.
void console_connect(CommandContext& ctx);

// Everything after the window check: `done` gets the new session id, or
// the failure's text, exactly once (on the calling thread or the blocking
// pool). The id is used up either way.
void connect_session(const HostHandle& host, std::shared_ptr<Console> console, ConnectReq req,
                     std::function<void(Result<std::uint32_t>)> done);
// The same, waiting for the outcome.
Result<std::uint32_t> connect_session(const HostHandle& host, std::shared_ptr<Console> console, ConnectReq req);

}  // namespace orv
