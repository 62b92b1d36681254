#include "src/console/commands.h"

#include <array>

namespace orv {

std::span<const CommandEntry> command_table() {
  // One row per command whose body is in this build; a name without a row
  // is not a command, and the framework answers it.
  static const std::array<CommandEntry, 0> table = {};
  return table;
}

}  // namespace orv
