/*
 * Adapts the framework app to the ConsoleHost interface and turns framework command calls into
 * console CommandCalls. Flow gates are made lazily, one per window label, kept in a mutex-guarded
 * map and opened or closed by the framework's event-backlog watcher.
 */
#include "src/shell/app_host.h"

#include "src/console/command_surface.h"
#include "src/console/console_state.h"

namespace orv {

// The build fails if the program origin and the framework's local origin ever differ.
static_assert(kProgramOrigin == fw::kLocalOrigin, "the console commands trust the framework's local origin");

std::shared_ptr<Console> AppConsoleHost::console() const { return app_.state<Console>(); }

void AppConsoleHost::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) const {
  (void)app_.emit_to_prebuilt(window_label, event, std::move(payload_json));
}

FlowGateHandle AppConsoleHost::flow_gate(std::string_view window_label) const {
  std::lock_guard lock(gates_mutex_);
  // Later calls for the same label return the cached gate, so the backlog watcher is registered
  // once per label.
  if (auto it = gates_.find(window_label); it != gates_.end()) return it->second;
  auto gate = std::make_shared<FlowGate>();
  gates_.emplace(std::string(window_label), gate);
  // The watcher holds its own reference to the gate and flips it as the backlog crosses the
  // budget.
  app_.watch_event_backlog(window_label, [gate](bool over) {
    if (over)
      gate->close();
    else
      gate->open();
  });
  return gate;
}

Result<void> AppConsoleHost::open_with_system(std::string_view url_or_path) const {
  return app_.open_with_system(url_or_path);
}

bool shell_invoke_handler(const HostHandle& host, fw::Invoke& call) {
  CommandCall cc;
  cc.command = call.command;
  cc.window_label = call.window_label;
  cc.origin = call.origin;
  cc.args = std::move(call.args);
  // Each reply callback captures a copy of the responder rather than a reference into call.
  fw::Responder responder = call.responder;
  cc.reply.resolve = [responder](nlohmann::json v) { responder.resolve(std::move(v)); };
  cc.reply.reject = [responder](std::string e) { responder.reject(std::move(e)); };
  cc.reply.resolve_json = [responder](std::string j) { responder.resolve_json(std::move(j)); };
  return console_invoke_handler(host, std::move(cc));
}

}  // namespace orv
