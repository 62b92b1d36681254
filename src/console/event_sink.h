// The body of every session's EventSink: the bookkeeping each report calls
// for (session-log text on Data; on Closed the "disconnect" activity entry,
// the log closed and the session-table entry removed) and then the report
// sent to the console page as one "console://event".
//
// Callable from any thread, by several threads of one session at once.
// Never fails and never waits for the page: delivery is the host's
// business (it queues and posts to the window thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "console-core/audit.h"
#include "console-core/session_types.h"
#include "src/console/console_state.h"
#include "src/console/host.h"

namespace orv {

inline constexpr std::string_view kConsoleEventName = "console://event";
inline constexpr std::string_view kConsoleWindowLabel = "console";

// What one session's sink holds, captured when the session is started.
struct EventSinkState {
  HostHandle host;
  std::string kind;   // "kind" of the "disconnect" activity entry
  std::string label;  // its "target"
  std::shared_ptr<SessionLogs> logs;
  std::shared_ptr<const AuditLog> audit;
  std::uint32_t id = 0;
};

// The sink's steps for one report. Errors inside are dropped; an
// allocation failure throws, which the sink that make_event_sink builds
// catches at its boundary.
void emit_session_event(const EventSinkState& sink, SessionEvent event);

EventSink make_event_sink(HostHandle host, std::string kind, std::string label, std::shared_ptr<SessionLogs> logs,
                          std::shared_ptr<const AuditLog> audit, std::uint32_t id);

// The compact JSON payload of one event: members in ascending byte order of
// their keys, "type" the variant in snake_case, "b64" for Data.
std::string session_event_payload(std::uint32_t id, const SessionEvent& event);

}  // namespace orv
