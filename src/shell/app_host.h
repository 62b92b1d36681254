// The console commands' view of the running application.
#pragma once

#include "framework/framework.h"
#include "src/console/host.h"

namespace orv {

class AppConsoleHost final : public ConsoleHost {
 public:
  explicit AppConsoleHost(fw::App app) : app_(std::move(app)) {}
  std::shared_ptr<Console> console() const override;
  void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) const override;
  Result<void> open_with_system(std::string_view url_or_path) const override;

 private:
  fw::App app_;
};

// Turns a framework command call into the console's and hands it to the
// console command handler. false: not a console command.
bool shell_invoke_handler(const HostHandle& host, fw::Invoke& call);

}  // namespace orv
