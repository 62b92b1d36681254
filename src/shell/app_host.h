// The console commands' view of the running application.
#pragma once

#include <map>
#include <mutex>

#include "framework/framework.h"
#include "src/console/host.h"

namespace orv {

class AppConsoleHost final : public ConsoleHost {
 public:
  explicit AppConsoleHost(fw::App app) : app_(std::move(app)) {}
  std::shared_ptr<Console> console() const override;
  // The payloads come from the event sink's own writer: they go to the page
  // without being parsed again.
  void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) const override;
  Result<void> open_with_system(std::string_view url_or_path) const override;
  // One gate per window label, closed while that window's page holds more
  // unconsumed events than its budget. With no such window, or its page
  // gone, the gate is open.
  FlowGateHandle flow_gate(std::string_view window_label) const override;

 private:
  fw::App app_;
  mutable std::mutex gates_mutex_;
  mutable std::map<std::string, FlowGateHandle, std::less<>> gates_;
};

// Turns a framework command call into the console's and hands it to the
// console command handler. false: not a console command.
bool shell_invoke_handler(const HostHandle& host, fw::Invoke& call);

}  // namespace orv
