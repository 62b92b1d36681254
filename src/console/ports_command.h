// console_ports: the serial ports and the driver hints, listed on the
// blocking pool so that neither the window thread nor the async workers
// wait for the device scan.
#pragma once

#include <string>

#include "console-core/ports.h"
#include "src/console/command_surface.h"

namespace orv {

// The command body (a task command).
void console_ports(CommandContext& ctx);

// {"vendor":…,"family":…,"driver_url":…,"windows_update":…}
OrderedJson chip_hint_to_json(const ChipHint& chip);
// {"ports":[…],"hints":[…]} with every member in its fixed order.
OrderedJson port_listing_to_json(const PortListing& listing);

}  // namespace orv
