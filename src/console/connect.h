// console_connect: takes a session id, validates the request for its kind,
// settles the SSH secret, registers the session and starts its back end.
// It never waits for the connection; everything after the start reaches the
// page as session events.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result.h"
#include "src/console/command_surface.h"
#include "src/console/connect_request.h"
#include "src/console/host.h"

namespace orv {

struct Console;


// The command body. It runs on the blocking pool: settling a secret waits on
// the desktop's secret service, which may prompt.
void console_connect(CommandContext& ctx);

// Everything after the window check: the new session id, or the failure's
// text. The id is used up either way.
Result<std::uint32_t> connect_session(const HostHandle& host, Console& console, ConnectReq req);

}  // namespace orv
