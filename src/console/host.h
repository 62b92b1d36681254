// The one narrow interface through which the console commands reach the
// application: its managed Console state, events to a window label and the
// system's handler for addresses and folders. The application shell
// implements it on the framework; tests give a recording implementation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "console-core/flow_gate.h"
#include "platform/result.h"

namespace orv {

struct Console;

class ConsoleHost {
 public:
  virtual ~ConsoleHost() = default;
  // Any thread. Null before the setup step registered it.
  virtual std::shared_ptr<Console> console() const = 0;
  // Any thread; never waits for the page.
  virtual void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) const = 0;
  // Any thread.
  virtual Result<void> open_with_system(std::string_view url_or_path) const = 0;
  // Any thread. The gate of the page of `window_label`: sessions whose
  // events go there stop reading while it is closed. A host without back
  // pressure hands out one gate that never closes.
  virtual FlowGateHandle flow_gate(std::string_view window_label) const {
    static const FlowGateHandle always_open = std::make_shared<FlowGate>();
    return always_open;
  }
};

using HostHandle = std::shared_ptr<const ConsoleHost>;

// Takes exactly one reply. Any thread.
struct Reply {
  std::function<void(nlohmann::json)> resolve;
  std::function<void(std::string)> reject;
  // A success value already written as JSON text, for replies whose members
  // keep a fixed order (a json value would sort them by key).
  std::function<void(std::string)> resolve_json;
};

// One command call as the console commands see it.
struct CommandCall {
  std::string command;
  std::optional<std::string> window_label;  // absent: the calling web view has no window
  std::string origin;                       // the calling page's origin, "null" when it has none
  nlohmann::json args;                      // ordered by key, last of a repeated key kept
  Reply reply;
};

}  // namespace orv
