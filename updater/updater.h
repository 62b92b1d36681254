// The application updater plug-in: reads its settings from the built-in
// configuration. Its commands are granted to no window; the program drives
// updates from native code only.
#pragma once

#include <memory>

#include "framework/framework.h"

namespace orv {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  std::string install_mode;
};

// Fails for settings the updater cannot work with (no endpoint, an endpoint
// that is not https, a missing public key).
Result<UpdaterSettings> read_updater_settings(const nlohmann::json& section);

std::unique_ptr<fw::Plugin> make_updater_plugin();

}  // namespace orv
